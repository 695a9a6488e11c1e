// The icon and cursor reader on its own (PNG entries go through the PNG reader).
#include "fuzz/fuzz_common.h"
#include "picture/icon_reader.h"
#include "picture/picture.h"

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
    const QList<IconEntry> entries = ReadIcon(bytes, kMaxWholePixels, nullptr, &error);
    if (entries.isEmpty() == error.isEmpty())
        __builtin_trap();  // either images or a reason
    for (const IconEntry& entry : entries) {
        if (entry.image.isNull() || entry.image.format() != QImage::Format_ARGB32_Premultiplied)
            __builtin_trap();
        fuzz::Touch(entry.image);
    }
    // The same bytes through the public entry point, which also picks images.
    const Picture picture = fuzz::Decode(bytes);
    fuzz::Check(picture);
    for (QSize target : {QSize(16, 16), QSize(32, 32), QSize(84, 84)})
        fuzz::Touch(picture.bestFor(target));
    return 0;
}
