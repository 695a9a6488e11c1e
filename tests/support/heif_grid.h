#pragma once
// A HEIC grid picture, as phones write theirs, made from the tiles that
// heif-enc writes: heif-enc (libheif 1.15) writes no grid, so its file of
// several pictures (one a tile, `heif-enc t0.png t1.png ... -o tiles.heic`,
// left to right, top to bottom) is taken apart here and put together again
// as one file whose primary item is a `grid` of them, cropped to `width` x
// `height`, its tiles hidden; optionally cropped by `clap` to the middle
// `cropWidth` x `cropHeight`, then turned by `irot` (quarter turns
// anticlockwise) and mirrored by `imir` (0: top and bottom exchanged, 1:
// left and right), in that order. Header-only: tests and benchmarks
// include it.
//
// The file: ftyp, then meta (hdlr, pitm, iinf, iref, iprp with ipco and
// ipma, iloc), then mdat with the grid's 8 bytes and every tile's coded
// data. What is read from heif-enc's file: its iloc (version 0, offsets,
// lengths and base offsets of 4 bytes, one extent an item), its items'
// properties (ipco, copied as they are) and their associations (ipma,
// version 0, with 1-byte entries, or 2-byte ones past 127 properties).
#include <QByteArray>
#include <QList>

#include <cstdint>
#include <optional>

namespace heif_grid {

inline std::uint32_t Be32(const QByteArray& b, qsizetype at)
{
    const auto* p = reinterpret_cast<const std::uint8_t*>(b.constData() + at);
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
inline std::uint16_t Be16(const QByteArray& b, qsizetype at)
{
    const auto* p = reinterpret_cast<const std::uint8_t*>(b.constData() + at);
    return std::uint16_t(p[0] << 8 | p[1]);
}
inline void Put16(QByteArray& b, std::uint32_t v) { b.append(char(v >> 8)).append(char(v)); }
inline void Put32(QByteArray& b, std::uint32_t v) { Put16(b, v >> 16), Put16(b, v & 0xFFFF); }
inline QByteArray Box(const char* type, const QByteArray& body)
{
    QByteArray b;
    Put32(b, std::uint32_t(body.size() + 8));
    return b.append(type, 4).append(body);
}
// A full box: version and flags before the body.
inline QByteArray FullBox(const char* type, int version, std::uint32_t flags, const QByteArray& body)
{
    QByteArray head;
    Put32(head, std::uint32_t(version) << 24 | flags);
    return Box(type, head + body);
}

// The child boxes of the box body in [from, to): type and where each one's body lies.
struct Child {
    QByteArray type;
    qsizetype body = 0, end = 0;
};
inline QList<Child> Children(const QByteArray& f, qsizetype from, qsizetype to)
{
    QList<Child> out;
    while (from + 8 <= to) {
        const qsizetype size = Be32(f, from);
        if (size < 8 || from + size > to)
            break;
        out.append({f.mid(from + 4, 4), from + 8, from + size});
        from += size;
    }
    return out;
}
inline std::optional<Child> Find(const QList<Child>& children, const char* type)
{
    for (const Child& c : children)
        if (c.type == type)
            return c;
    return std::nullopt;
}

inline QByteArray Make(const QByteArray& tiles, int columns, int rows, int width, int height, int irot = -1,
                       int imir = -1, int cropWidth = 0, int cropHeight = 0)
{
    const QList<Child> top = Children(tiles, 0, tiles.size());
    const auto ftyp = Find(top, "ftyp"), meta = Find(top, "meta");
    if (!ftyp || !meta)
        return {};
    const QList<Child> inMeta = Children(tiles, meta->body + 4, meta->end);
    const auto iloc = Find(inMeta, "iloc"), iprp = Find(inMeta, "iprp");
    if (!iloc || !iprp || tiles.at(iloc->body) != 0 || Be16(tiles, iloc->body + 4) != 0x4440)
        return {};
    const QList<Child> inIprp = Children(tiles, iprp->body, iprp->end);
    const auto ipco = Find(inIprp, "ipco"), ipma = Find(inIprp, "ipma");
    if (!ipco || !ipma || (Be32(tiles, ipma->body) & ~1u) != 0)
        return {};
    const bool wide = Be32(tiles, ipma->body) & 1;  // 15-bit property indices
    const int count = columns * rows;
    // Each tile's coded data: item i + 1, one extent.
    QList<QByteArray> data(count);
    const int items = Be16(tiles, iloc->body + 6);
    qsizetype at = iloc->body + 8;
    for (int i = 0; i < items; ++i, at += 18) {
        const int id = Be16(tiles, at);
        if (Be16(tiles, at + 8) != 1 || id < 1 || id > count)
            return {};
        data[id - 1] = tiles.mid(Be32(tiles, at + 4) + Be32(tiles, at + 10), Be32(tiles, at + 14));
    }
    const int grid = count + 1;
    const int properties = int(Children(tiles, ipco->body, ipco->end).size());

    // The grid's own properties after the tiles': its size, then its turn
    // and mirror, essential, in the order they apply.
    QByteArray ipcoBody = tiles.mid(ipco->body, ipco->end - ipco->body);
    QByteArray ispe;
    Put32(ispe, std::uint32_t(width)), Put32(ispe, std::uint32_t(height));
    ipcoBody += FullBox("ispe", 0, 0, ispe);
    const int essential = wide ? 0x8000 : 0x80;
    QList<int> gridAssociations{properties + 1};
    if (cropWidth > 0 && cropHeight > 0) {
        // Widths and offsets as fractions: the crop's size over 1, its
        // centre's offset from the picture's (0 over 1).
        QByteArray clap;
        for (int v : {cropWidth, 1, cropHeight, 1, 0, 1, 0, 1})
            Put32(clap, std::uint32_t(v));
        ipcoBody += Box("clap", clap);
        gridAssociations.append(essential | (properties + int(gridAssociations.size()) + 1));
    }
    if (irot >= 0) {
        ipcoBody += Box("irot", QByteArray(1, char(irot & 3)));
        gridAssociations.append(essential | (properties + int(gridAssociations.size()) + 1));
    }
    if (imir >= 0) {
        ipcoBody += Box("imir", QByteArray(1, char(imir & 1)));
        gridAssociations.append(essential | (properties + int(gridAssociations.size()) + 1));
    }
    QByteArray ipmaBody;
    Put32(ipmaBody, std::uint32_t(Be32(tiles, ipma->body + 4) + 1));
    ipmaBody += tiles.mid(ipma->body + 8, ipma->end - ipma->body - 8);
    Put16(ipmaBody, std::uint32_t(grid));
    ipmaBody.append(char(gridAssociations.size()));
    for (int a : gridAssociations)
        wide ? Put16(ipmaBody, std::uint32_t(a)) : void(ipmaBody.append(char(a)));
    const QByteArray iprpBox = Box("iprp", Box("ipco", ipcoBody) + FullBox("ipma", 0, wide ? 1 : 0, ipmaBody));

    // Items: the tiles, hidden (flag 1), and the grid.
    QByteArray iinfBody;
    Put16(iinfBody, std::uint32_t(grid));
    for (int id = 1; id <= grid; ++id) {
        QByteArray infe;
        Put16(infe, std::uint32_t(id)), Put16(infe, 0);
        infe.append(id == grid ? "grid" : "hvc1", 4).append('\0');
        iinfBody += FullBox("infe", 2, id == grid ? 0 : 1, infe);
    }
    QByteArray dimg;
    Put16(dimg, std::uint32_t(grid)), Put16(dimg, std::uint32_t(count));
    for (int id = 1; id <= count; ++id)
        Put16(dimg, std::uint32_t(id));
    QByteArray pitm;
    Put16(pitm, std::uint32_t(grid));

    // The grid's data: version 0, 16-bit sides, rows - 1, columns - 1, output size.
    QByteArray gridData(2, '\0');
    gridData.append(char(rows - 1)).append(char(columns - 1));
    Put16(gridData, std::uint32_t(width)), Put16(gridData, std::uint32_t(height));
    QList<QByteArray> extents = data;
    extents.append(gridData);

    // iloc last: its offsets are into mdat, after everything before it.
    auto ilocFor = [&](std::uint32_t mdatData) {
        QByteArray body;
        Put16(body, 0x4440), Put16(body, std::uint32_t(grid));
        std::uint32_t offset = mdatData;
        for (int id = 1; id <= grid; ++id) {
            Put16(body, std::uint32_t(id)), Put16(body, 0), Put32(body, offset), Put16(body, 1), Put32(body, 0);
            Put32(body, std::uint32_t(extents[id - 1].size()));
            offset += std::uint32_t(extents[id - 1].size());
        }
        return FullBox("iloc", 0, 0, body);
    };
    const QByteArray ftypBox = tiles.mid(ftyp->body - 8, ftyp->end - ftyp->body + 8);
    const QByteArray hdlr = tiles.mid(Find(inMeta, "hdlr")->body - 8, Find(inMeta, "hdlr")->end - Find(inMeta, "hdlr")->body + 8);
    auto metaFor = [&](std::uint32_t mdatData) {
        return FullBox("meta", 0, 0,
                       hdlr + FullBox("pitm", 0, 0, pitm) + FullBox("iinf", 0, 0, iinfBody) +
                           FullBox("iref", 0, 0, Box("dimg", dimg)) + iprpBox + ilocFor(mdatData));
    };
    const std::uint32_t mdatData = std::uint32_t(ftypBox.size() + metaFor(0).size() + 8);
    QByteArray mdat;
    for (const QByteArray& e : extents)
        mdat += e;
    return ftypBox + metaFor(mdatData) + Box("mdat", mdat);
}

}  // namespace heif_grid
