#pragma once
// AVIF, HEIC and JPEG XL pictures for the benchmarks, written by each
// format's own encoder (avifenc, heif-enc, cjxl) from a PNG (or, for a HEIC
// grid, from PNGs of its tiles, put together by tests/support/heif_grid.h),
// and decoded by each format's own decoder (avifdec, heif-convert, djxl).
#include "tests/support/heif_grid.h"

#include <QFile>
#include <QImage>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace modern {

inline bool Run(const QString& program, const QStringList& arguments)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(program, arguments);
    p.closeReadChannel(QProcess::StandardOutput);
    return p.waitForFinished(-1) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// `image` written as `path` (.avif, .heic or .jxl, by its suffix) through a
// PNG beside it; `lossless` or at the usual quality of a camera or a web
// page; a deeper picture (16-bit samples) at 10 bits (AVIF, HEIC) or 16
// (JPEG XL, which keeps the PNG's depth).
inline bool Encode(const QImage& image, const QString& path, bool lossless)
{
    const QString png = path + QStringLiteral(".png");
    if (!image.save(png))
        return false;
    const bool deep = image.depth() == 64;
    bool ok = false;
    if (path.endsWith(QLatin1String(".avif"))) {
        QStringList a{"-j", "8", "-s", "6"};
        a << (lossless ? QStringList{"-l"} : QStringList{"--min", "18", "--max", "28"});
        if (deep)
            a << "-d" << "10";
        ok = Run("avifenc", a << png << path);
    } else if (path.endsWith(QLatin1String(".heic"))) {
        QStringList a = lossless ? QStringList{"-L", "-p", "chroma=444", "--matrix_coefficients=0"} : QStringList{"-q", "80"};
        if (deep)
            a << "-b" << "10";
        ok = Run("heif-enc", a << png << "-o" << path);
    } else {
        ok = Run("cjxl", QStringList{"-e", "5", "-d", lossless ? "0" : "1"} << png << path);
    }
    QFile::remove(png);
    return ok;
}

// A phone's HEIC: the picture in tiles of 512 x 512 (its last column and row
// reaching past it), a grid of them cropped to the picture.
inline bool EncodePhoneGrid(const QImage& image, const QString& path)
{
    const int tile = 512, columns = (image.width() + tile - 1) / tile, rows = (image.height() + tile - 1) / tile;
    QStringList tiles{"-q", "80"};
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) {
            tiles << path + QStringLiteral(".%1.png").arg(r * columns + c);
            if (!image.copy(c * tile, r * tile, tile, tile).save(tiles.last()))
                return false;
        }
    const QString joined = path + QStringLiteral(".tiles.heic");
    bool ok = Run("heif-enc", tiles << "-o" << joined);
    for (const QString& t : tiles)
        if (t.endsWith(QLatin1String(".png")))
            QFile::remove(t);
    QFile in(joined);
    const QByteArray grid =
        ok && in.open(QIODevice::ReadOnly) ? heif_grid::Make(in.readAll(), columns, rows, image.width(), image.height()) : QByteArray();
    QFile::remove(joined);
    QFile out(path);
    return !grid.isEmpty() && out.open(QIODevice::WriteOnly) && out.write(grid) == grid.size();
}

// The format's own decoder writing the picture's pixels to `out` (a PNG,
// 16-bit for a deeper picture; or .y4m, .ppm as the decoder allows).
inline QStringList DecoderCommand(const QString& picture, const QString& out)
{
    if (picture.endsWith(QLatin1String(".avif")))
        return {"avifdec", picture, out};
    if (picture.endsWith(QLatin1String(".heic")))
        return {"heif-convert", "--quiet", picture, out};
    return {"djxl", picture, out};
}

}  // namespace modern
