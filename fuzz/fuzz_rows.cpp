// The row-by-row TIFF, BMP, GIF and PCX readers on their own, shrinking even
// small pictures (which DecodePicture leaves to Qt or decodes whole) so that
// every reader, layout and box size is reached.
#include "fuzz/fuzz_common.h"
#include "ui/picture/bmp_reader.h"
#include "ui/picture/gif_reader.h"
#include "ui/picture/pcx_reader.h"
#include "ui/picture/tiff_reader.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::StartApplication();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 16)
        return 0;
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    // Each reader's own check of the headers first, as DecodePicture does.
    QImage (*read)(const QByteArray&, QSize, QString*, QList<QImage>*) = nullptr;
    QSize full;
    if (bytes.startsWith("BM")) {
        const BmpLayout bmp = ReadBmpLayout(bytes);
        if (bmp.error.isEmpty() && bmp.streamed)
            read = &ReadBmpReduced, full = bmp.size;
    } else if (bytes.startsWith("II") || bytes.startsWith("MM")) {
        const TiffLayout tiff = ReadTiffLayout(bytes);
        if (tiff.error.isEmpty() && tiff.streamed)
            read = &ReadTiffReduced, full = tiff.size;
    } else if (bytes.startsWith("GIF8")) {
        read = &ReadGifReduced, full = QSize(data[6] | data[7] << 8, data[8] | data[9] << 8);
    } else if (data[0] == 0x0A) {
        const PcxLayout pcx = ReadPcxLayout(bytes);
        if (pcx.error.isEmpty())
            read = &ReadPcxReduced, full = pcx.size;
    }
    if (!read || full.isEmpty() || qint64(full.width()) * full.height() > fuzz::kMaxPixels)
        return 0;
    // The size to shrink to comes from the last byte: 1 to 16 pixels a side
    // into one, whole or not.
    const int box = 1 + data[size - 1] % 16;
    const QSize target(std::max(1, full.width() / box), std::max(1, full.height() / box));
    QString error;
    QList<QImage> averages;
    const QImage image = read(bytes, target, &error, &averages);
    if (image.isNull() == error.isEmpty())
        __builtin_trap();  // either a picture or a reason
    if (!image.isNull() && image.size() != target && image.size() != target.transposed())
        __builtin_trap();
    fuzz::Touch(image);
    for (const QImage& average : averages)
        fuzz::Touch(average);
    return 0;
}
