// The TIFF, BMP, GIF and PCX readers on their own, each after recognising its
// header, as DecodePicture chooses them.
#include "fuzz/fuzz_common.h"
#include "picture/bmp_reader.h"
#include "picture/gif_reader.h"
#include "picture/pcx_reader.h"
#include "picture/tiff_reader.h"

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
    if (LooksLikeBmp(bytes))
        fuzz::Check(fuzz::Decode(bytes));
    else if (LooksLikeTiff(bytes))
        fuzz::Check(fuzz::Decode(bytes));
    else if (LooksLikeGif(bytes))
        fuzz::Check(fuzz::Decode(bytes));
    else if (LooksLikePcx(bytes))
        fuzz::Check(fuzz::Decode(bytes));
    return 0;
}
