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
        fuzz::Check(ReadBmp(bytes, fuzz::Options()));
    else if (LooksLikeTiff(bytes))
        fuzz::Check(ReadTiff(bytes, fuzz::Options()));
    else if (LooksLikeGif(bytes))
        fuzz::Check(ReadGif(bytes, fuzz::Options()));
    else if (LooksLikePcx(bytes))
        fuzz::Check(ReadPcx(bytes, fuzz::Options()));
    return 0;
}
