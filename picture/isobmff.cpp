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

namespace {

// A box inside [from, to): its type and where its body lies.
struct Box {
    QByteArray type;
    std::uint64_t body = 0, end = 0;
};

// The boxes of [from, to), in order; nothing where one does not fit.
std::optional<QList<Box>> Boxes(const QByteArray& bytes, std::uint64_t from, std::uint64_t to)
{
    const bytes::Ptr p = bytes::Of(bytes);
    QList<Box> boxes;
    while (from < to) {
        if (to - from < 8)
            return std::nullopt;
        std::uint64_t size = bytes::Be32(p + from), header = 8;
        if (size == 1) {
            if (to - from < 16)
                return std::nullopt;
            size = std::uint64_t(bytes::Be32(p + from + 8)) << 32 | bytes::Be32(p + from + 12);
            header = 16;
        } else if (size == 0) {
            size = to - from;
        }
        if (size < header || size > to - from)
            return std::nullopt;
        boxes.append({bytes.mid(qsizetype(from + 4), 4), from + header, from + size});
        from += size;
    }
    return boxes;
}

const Box* Find(const QList<Box>& boxes, const char* type)
{
    for (const Box& b : boxes)
        if (b.type == type)
            return &b;
    return nullptr;
}

}  // namespace

std::optional<QList<Property>> ItemProperties(const QByteArray& bytes, std::uint32_t id)
{
    const bytes::Ptr p = bytes::Of(bytes);
    const auto top = Boxes(bytes, 0, std::uint64_t(bytes.size()));
    const Box* meta = top ? Find(*top, "meta") : nullptr;
    // meta is a full box: version and flags before its boxes.
    const auto inMeta = meta && meta->end - meta->body >= 4 ? Boxes(bytes, meta->body + 4, meta->end) : std::nullopt;
    const Box* iprp = inMeta ? Find(*inMeta, "iprp") : nullptr;
    const auto inIprp = iprp ? Boxes(bytes, iprp->body, iprp->end) : std::nullopt;
    const Box* ipco = inIprp ? Find(*inIprp, "ipco") : nullptr;
    const auto properties = ipco ? Boxes(bytes, ipco->body, ipco->end) : std::nullopt;
    if (!properties)
        return std::nullopt;
    QList<Property> out;
    // Every ipma box: version (0: 16-bit item IDs, 1: 32-bit) and flags (bit
    // 0: 15-bit property indices, else 7-bit), entries of an item ID, a
    // count and its associations, the top bit of each "essential".
    for (const Box& ipma : *inIprp) {
        if (ipma.type != "ipma")
            continue;
        std::uint64_t at = ipma.body;
        const auto need = [&](std::uint64_t n) { return ipma.end - at >= n; };
        if (!need(8))
            return std::nullopt;
        const int version = p[at];
        const bool wide = p[at + 3] & 1;
        const std::uint32_t entries = bytes::Be32(p + at + 4);
        at += 8;
        for (std::uint32_t e = 0; e < entries; ++e) {
            if (!need(version < 1 ? 3 : 5))
                return std::nullopt;
            const std::uint32_t item = version < 1 ? bytes::Be16(p + at) : bytes::Be32(p + at);
            at += version < 1 ? 2 : 4;
            const int count = p[at++];
            if (!need(std::uint64_t(count) * (wide ? 2 : 1)))
                return std::nullopt;
            for (int a = 0; a < count; ++a) {
                const std::uint32_t index = wide ? bytes::Be16(p + at) & 0x7FFFu : p[at] & 0x7Fu;
                at += wide ? 2 : 1;
                if (item != id || index == 0)
                    continue;  // index 0: no property
                if (index > std::uint32_t(properties->size()))
                    return std::nullopt;
                const Box& b = (*properties)[qsizetype(index - 1)];
                out.append({b.type, bytes.mid(qsizetype(b.body), qsizetype(b.end - b.body))});
            }
        }
    }
    return out;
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
