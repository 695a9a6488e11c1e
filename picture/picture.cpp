#include "picture/picture.h"

#include "picture/bmp_reader.h"
#include "picture/decode_control.h"
#include "picture/gif_reader.h"
#include "picture/icon_reader.h"
#include "picture/jpeg_reader.h"
#include "picture/pcx_reader.h"
#include "picture/png_reader.h"
#include "picture/reader.h"
#include "picture/svg_reader.h"
#include "picture/tiff_reader.h"
#include "picture/webp_reader.h"

#include <algorithm>

namespace {

// Every format: how its bytes start, the most work one byte of it can give
// (its reader states it), and its reader.
struct Format {
    const char* name;
    bool (*recognises)(const QByteArray&);
    std::int64_t workPerByte;
    Picture (*read)(const QByteArray&, const DecodeOptions&);
};

// PCX last: its header is the loosest.
constexpr Format kFormats[] = {
    {"png", &LooksLikePng, kPngWorkPerByte, &ReadPng},    {"jpeg", &LooksLikeJpeg, kJpegWorkPerByte, &ReadJpeg},
    {"gif", &LooksLikeGif, kGifWorkPerByte, &ReadGif},    {"bmp", &LooksLikeBmp, kBmpWorkPerByte, &ReadBmp},
    {"tiff", &LooksLikeTiff, kTiffWorkPerByte, &ReadTiff}, {"ico", &LooksLikeIco, kIconWorkPerByte, &ReadIco},
    {"cur", &LooksLikeCur, kIconWorkPerByte, &ReadIco},   {"webp", &LooksLikeWebp, kWebpWorkPerByte, &ReadWebp},
    {"svg", &LooksLikeSvg, kSvgWorkPerByte, &ReadSvg},    {"pcx", &LooksLikePcx, kPcxWorkPerByte, &ReadPcx},
};

}  // namespace

QSize ReducedDecodeSize(QSize full)
{
    if (full.isEmpty() || (full.width() <= kGridSide && full.height() <= kGridSide))
        return full;
    return full.scaled(kGridSide, kGridSide, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
}

QImage Picture::bestFor(QSize target) const
{
    const QSize clipped = fullSize.isEmpty() ? target : target.boundedTo(fullSize);
    for (const QImage& average : averages)
        if (average.size() == target || average.size() == clipped)
            return average;
    if (images.isEmpty() || target.isEmpty())
        return image;
    auto depthOf = [this](qsizetype i) { return i < depths.size() ? depths[i] : images[i].depth(); };
    auto area = [](const QImage& i) { return qint64(i.width()) * i.height(); };
    auto covers = [target](const QImage& i) { return i.width() >= target.width() && i.height() >= target.height(); };
    // Rank: exact size first, then images that cover the target (smaller is
    // better), then the rest (larger is better); within a rank the deepest.
    auto rank = [&](qsizetype i) {
        const QImage& im = images[i];
        if (im.size() == target)
            return 0;
        return covers(im) ? 1 : 2;
    };
    qsizetype best = 0;
    for (qsizetype i = 1; i < images.size(); ++i) {
        const int ri = rank(i), rb = rank(best);
        if (ri != rb) {
            if (ri < rb)
                best = i;
            continue;
        }
        const qint64 ai = area(images[i]), ab = area(images[best]);
        if (ai != ab) {
            if ((ri == 1 && ai < ab) || (ri == 2 && ai > ab))
                best = i;
            continue;
        }
        if (depthOf(i) > depthOf(best))
            best = i;
    }
    return images[best];
}

Picture DecodePicture(const QByteArray& bytes, const DecodeOptions& options)
{
    if (bytes.isEmpty())
        return Refused("no picture");
    for (const Format& f : kFormats) {
        if (!f.recognises(bytes))
            continue;
        // The budget, from the file's real size, before the reader runs; a
        // decode given no control has one of its own.
        DecodeControl own;
        DecodeOptions withControl = options;
        if (!withControl.control)
            withControl.control = &own;
        withControl.control->setBudget(bytes.size(), f.workPerByte);
        Picture pic = f.read(bytes, withControl);
        if (pic.isNull()) {
            pic = Refused(pic.error.isEmpty() ? QStringLiteral("damaged picture data") : pic.error);
        }
        pic.format = f.name;
        return pic;
    }
    return Refused("not a picture");
}
