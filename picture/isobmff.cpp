#include "picture/isobmff.h"

#include "picture/reader.h"

#include <cstring>

namespace isobmff {
namespace {

bool Is(bytes::Ptr brand, const char* name) { return std::memcmp(brand, name, 4) == 0; }

bool AvifBrand(bytes::Ptr b) { return Is(b, "avif") || Is(b, "avis"); }

bool HeifBrand(bytes::Ptr b)
{
    for (const char* name : {"heic", "heix", "heim", "heis", "hevc", "hevx", "hevm", "hevs", "mif1", "msf1"})
        if (Is(b, name))
            return true;
    return false;
}

}  // namespace

Kind KindOf(const QByteArray& bytes)
{
    // size (4), "ftyp" (4), major brand (4), minor version (4), compatible
    // brands. A box's size of 1 says a 64-bit size follows instead; no
    // writer does that for ftyp, nor for a box of a few brands.
    if (bytes.size() < 16 || std::memcmp(bytes.constData() + 4, "ftyp", 4) != 0)
        return Kind::None;
    const bytes::Ptr p = bytes::Of(bytes);
    const std::uint32_t size = bytes::Be32(p);
    if (size < 16 || size % 4 != 0)
        return Kind::None;
    // The major brand decides, unless it is only a structural one.
    if (AvifBrand(p + 8))
        return Kind::Avif;
    if (HeifBrand(p + 8) && !Is(p + 8, "mif1") && !Is(p + 8, "msf1"))
        return Kind::Heif;
    const qsizetype end = std::min<qsizetype>(bytes.size(), qsizetype(size));
    bool avif = false, heif = HeifBrand(p + 8);
    for (qsizetype at = 16; at + 4 <= end; at += 4) {
        avif = avif || AvifBrand(p + at);
        heif = heif || HeifBrand(p + at);
    }
    return avif ? Kind::Avif : heif ? Kind::Heif : Kind::None;
}

bool EndsEarly(const QByteArray& bytes)
{
    const bytes::Ptr p = bytes::Of(bytes);
    const std::uint64_t n = std::uint64_t(bytes.size());
    std::uint64_t at = 0;
    while (at < n) {
        if (n - at < 8)
            return true;
        std::uint64_t size = bytes::Be32(p + at);
        if (size == 1) {  // a 64-bit size after the type
            if (n - at < 16)
                return true;
            size = std::uint64_t(bytes::Be32(p + at + 8)) << 32 | bytes::Be32(p + at + 12);
        } else if (size == 0) {  // the last box, to the end of the file
            return false;
        }
        if (size < 8)
            return false;  // damaged, not cut short
        if (size > n - at)
            return true;
        at += size;
    }
    return false;
}

}  // namespace isobmff
