// DecodePicture: the bytes' format recognised and its reader called.
#include "picture/picture.h"

#include "picture/avif_reader.h"
#include "picture/bmp_reader.h"
#include "picture/decode_control.h"
#include "picture/gif_reader.h"
#include "picture/heif_reader.h"
#include "picture/icon_reader.h"
#include "picture/jpeg_reader.h"
#include "picture/jxl_reader.h"
#include "picture/pcx_reader.h"
#include "picture/png_reader.h"
#include "picture/reader.h"
#include "picture/svg_reader.h"
#include "picture/tiff_reader.h"
#include "picture/webp_reader.h"

namespace {

// Every format: how its bytes start, and its reader.
struct Format {
    const char* name;
    bool (*recognises)(const QByteArray&);
    Picture (*read)(const QByteArray&, const DecodeOptions&);
};

// PCX last: its header is the loosest.
constexpr Format kFormats[] = {
    {"png", &LooksLikePng, &ReadPng},    {"jpeg", &LooksLikeJpeg, &ReadJpeg}, {"gif", &LooksLikeGif, &ReadGif},
    {"bmp", &LooksLikeBmp, &ReadBmp},    {"tiff", &LooksLikeTiff, &ReadTiff}, {"ico", &LooksLikeIco, &ReadIco},
    {"cur", &LooksLikeCur, &ReadIco},    {"webp", &LooksLikeWebp, &ReadWebp}, {"avif", &LooksLikeAvif, &ReadAvif},
    {"heic", &LooksLikeHeic, &ReadHeic}, {"jxl", &LooksLikeJxl, &ReadJxl},    {"svg", &LooksLikeSvg, &ReadSvg},
    {"pcx", &LooksLikePcx, &ReadPcx},
};

}  // namespace

Picture DecodePicture(const QByteArray& bytes, const DecodeOptions& options)
{
    for (const Format& f : kFormats) {
        if (bytes.isEmpty() || !f.recognises(bytes))
            continue;
        // A decode given no control has one of its own.
        DecodeControl own;
        DecodeOptions withControl = options;
        if (!withControl.control)
            withControl.control = &own;
        Picture pic = f.read(bytes, withControl);
        if (pic.isNull() && pic.error.isEmpty())
            pic = Refused(why::kDamaged);
        pic.format = f.name;
        return pic;
    }
    return Refused(why::kNotAPicture, DecodeFailure::NotAPicture);
}
