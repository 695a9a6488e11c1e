// The hand-written PCX reader on its own.
#include "fuzz/fuzz_common.h"
#include "picture/pcx_reader.h"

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
    // Wraps the fuzzer's buffer without copying it, so nothing may keep these bytes after the call
    // returns.
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    // Decode gets no format hint, so this test only filters the input before DecodePicture.
    if (LooksLikePcx(bytes))
        fuzz::Check(fuzz::Decode(bytes));
    return 0;
}
