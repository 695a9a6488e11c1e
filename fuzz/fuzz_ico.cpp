// The icon and cursor reader (PNG entries go through the PNG reader), through
// the program's own entry point: every entry listed, the used ones decoded.
#include "fuzz/fuzz_common.h"
#include "picture/picture.h"

#include <QByteArray>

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
    const Picture picture = fuzz::Decode(bytes);
    fuzz::Check(picture);
    if (picture.isNull())
        return 0;
    // Every entry listed; each one decoded has the size its header gives (a
    // PNG entry larger than the grid its preview's).
    if (picture.sizes.size() != picture.images.size() || picture.depths.size() != picture.images.size())
        __builtin_trap();
    for (qsizetype i = 0; i < picture.images.size(); ++i) {
        const QImage& entry = picture.images[i];
        if (entry.isNull())
            continue;
        if (entry.format() != QImage::Format_ARGB32_Premultiplied || entry.size() != ReducedDecodeSize(picture.sizes[i]))
            __builtin_trap();
        fuzz::Touch(entry);
    }
    for (QSize target : {QSize(16, 16), QSize(32, 32), QSize(84, 84), QSize(256, 256)})
        if (picture.bestFor(target).isNull())
            __builtin_trap();
    return 0;
}
