#pragma once
// What an ISO base media file (HEIF and AVIF, whose pictures are items of a
// `meta` box) says it is: the brands of its first box, `ftyp`, which every
// such file starts with (size, "ftyp", major brand, minor version, then
// compatible brands, four bytes each). The AVIF and HEIC readers both
// recognise their files by them.
#include <QByteArray>
#include <QList>

#include <cstdint>
#include <optional>

namespace isobmff {

enum class Kind {
    None,  // not an ISO base media file of pictures
    Avif,  // AV1 pictures: brands `avif` (still) and `avis` (a sequence)
    Heif,  // HEVC pictures (`heic`, `heix`, and their sequences), or the
           // structural brands alone (`mif1`, `msf1`)
};

// The kind the ftyp box names: its major brand, where that is AVIF's or
// HEVC's; else an AVIF brand among the compatible ones makes AVIF (AVIF
// files name `mif1` and `miaf` beside theirs), and a HEIF brand HEIF.
Kind KindOf(const QByteArray& bytes);

// Whether the file ends inside one of its top-level boxes (a file cut
// short): the sizes of its boxes reach past its last byte.
bool EndsEarly(const QByteArray& bytes);

// A property of an item (meta box, iprp, ipco and ipma): its box's type and
// body.
struct Property {
    QByteArray type;
    QByteArray body;
};
// The properties of item `id`, in the order its ipma entry lists them (the
// order transformations apply in); nothing where the boxes cannot be
// followed.
std::optional<QList<Property>> ItemProperties(const QByteArray& bytes, std::uint32_t id);

}  // namespace isobmff
