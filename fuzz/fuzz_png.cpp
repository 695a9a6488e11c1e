// The reduced-size PNG reader on its own, shrinking even small pictures so
// that every box size and edge is reached.
#include "fuzz/fuzz_common.h"
#include "ui/picture/png_reader.h"

#include <QByteArray>
#include <QList>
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
    // The caller's size check: IHDR width and height (big-endian, at 16 and 20).
    if (size < 33)
        return 0;
    auto be32 = [data](std::size_t at) {
        return std::uint32_t(data[at]) << 24 | std::uint32_t(data[at + 1]) << 16 | std::uint32_t(data[at + 2]) << 8 |
               std::uint32_t(data[at + 3]);
    };
    const qint64 width = be32(16), height = be32(20);
    if (width == 0 || height == 0 || width > 65535 || height > 65535 || width * height > fuzz::kMaxPixels)
        return 0;
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    // The size to shrink to comes from the last byte: 1 to 16 pixels a side
    // into one, whole or not.
    const int box = 1 + data[size - 1] % 16;
    const QSize target(int(std::max<qint64>(1, width / box)), int(std::max<qint64>(1, height / box)));
    QString error;
    QList<QImage> averages;
    const QImage image = ReadPngReduced(bytes, target, &error, &averages);
    if (image.isNull() == error.isEmpty() && HaveReducedPngReader())
        __builtin_trap();  // either a picture or a reason
    if (!image.isNull() && image.size() != target)
        __builtin_trap();
    fuzz::Touch(image);
    // The exact icon-size averages come only where they divide the result.
    for (const QImage& average : averages) {
        if (image.isNull() || image.width() % average.width() != 0 || image.height() % average.height() != 0)
            __builtin_trap();
        fuzz::Touch(average);
    }
    return 0;
}
