// The hand-written PCX reader on its own.
#include "fuzz/fuzz_common.h"
#include "ui/picture/pcx_reader.h"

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
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    QString error;
    const QImage image = ReadPcx(bytes, fuzz::kMaxPixels, &error);
    if (image.isNull() == error.isEmpty())
        __builtin_trap();  // either a picture or a reason
    if (!image.isNull() && image.format() != QImage::Format_RGB32 &&
        image.format() != QImage::Format_ARGB32_Premultiplied)
        __builtin_trap();
    fuzz::Touch(image);
    return 0;
}
