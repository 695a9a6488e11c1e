// AVIF, HEIC and JPEG XL (docs/benchmarks.md, "AVIF, HEIC and JPEG XL"): the
// whole command line, `vantrel -o icon.ico PICTURE` (its decoding process,
// the full set, the file written), beside each format's own decoder writing
// the picture's pixels, each a process of its own:
//  - as it comes: avifdec (one thread, its default), heif-convert and djxl
//    writing a PNG;
//  - its fastest: avifdec on 8 threads writing an uncompressed PNG,
//    heif-convert writing YUV (.y4m, no conversion to RGB at all), djxl
//    writing a PPM.
// Pictures of a phone's 12 megapixels (4032 x 3024), photo-like, written by
// avifenc, heif-enc (a grid of 512 x 512 tiles, as phones write it, and one
// picture) and cjxl, once, into the work folder.
//
// The runs of each pair go in turn (ours, theirs, ours, ...) after one of
// each first: medians, and the median of the ratios ours / theirs.
//
//   bench_avif_heic_jxl [work-folder] [runs]   (default /tmp/vantrel-bench-modern, 7)
#include "bench/modern_pictures.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QImage>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// Soft gradients with fine noise, like a photo; `deep` at 16 bits.
QImage Photo(int w, int h, bool deep)
{
    QImage image(w, h, deep ? QImage::Format_RGBX64 : QImage::Format_RGB32);
    quint32 seed = 777;
    for (int y = 0; y < h; ++y) {
        auto* line32 = reinterpret_cast<QRgb*>(image.scanLine(y));
        auto* line64 = reinterpret_cast<QRgba64*>(image.scanLine(y));
        for (int x = 0; x < w; ++x) {
            seed = seed * 1664525u + 1013904223u;
            const int noise = (int(seed >> 28) - 8) * 257;
            const int gx = int(qint64(x) * 65535 / w), gy = int(qint64(y) * 65535 / h);
            const auto c = [&](int v) { return quint16(std::clamp(v + noise, 0, 65535)); };
            const QRgba64 p = QRgba64::fromRgba64(c(gx), c(gy), c(65535 - (gx + gy) / 2), 65535);
            if (deep)
                line64[x] = p;
            else
                line32[x] = p.toArgb32();
        }
    }
    return image;
}

double Ms(const QStringList& command)
{
    QStringList arguments = command;
    const QString program = arguments.takeFirst();
    QElapsedTimer timer;
    timer.start();
    if (!modern::Run(program, arguments))
        return -1;
    return double(timer.nsecsElapsed()) / 1e6;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

struct Picture {
    const char* name;
    QString file;
    bool (*make)(const QString&);
};

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QString dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("/tmp/vantrel-bench-modern");
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
    QDir().mkpath(dir);
    const QString program = QFileInfo(QStringLiteral(VANTREL_DECODER)).dir().filePath(QStringLiteral("vantrel"));
    auto path = [&](const char* name) { return dir + QLatin1Char('/') + QLatin1String(name); };
    const std::vector<Picture> pictures = {
        {"AVIF lossy, 8-bit", path("photo.avif"),
         [](const QString& f) { return modern::Encode(Photo(4032, 3024, false), f, false); }},
        {"AVIF lossy, 10-bit", path("photo10.avif"),
         [](const QString& f) { return modern::Encode(Photo(4032, 3024, true), f, false); }},
        {"HEIC phone grid (48 tiles of 512)", path("phone.heic"),
         [](const QString& f) { return modern::EncodePhoneGrid(Photo(4032, 3024, false), f); }},
        {"HEIC one picture", path("photo.heic"),
         [](const QString& f) { return modern::Encode(Photo(4032, 3024, false), f, false); }},
        {"JPEG XL lossy", path("photo.jxl"),
         [](const QString& f) { return modern::Encode(Photo(4032, 3024, false), f, false); }},
        {"JPEG XL lossless", path("photo_lossless.jxl"),
         [](const QString& f) { return modern::Encode(Photo(4032, 3024, false), f, true); }},
    };
    std::printf("| picture (4032 x 3024) | vantrel -o icon.ico | decoder | its time | ours / its |\n"
                "|---|---|---|---|---|\n");
    for (const Picture& p : pictures) {
        if (!QFileInfo::exists(p.file) && !p.make(p.file)) {
            std::printf("| %s | could not write the picture | | | |\n", p.name);
            continue;
        }
        const QString icon = dir + QStringLiteral("/icon.ico");
        const QStringList ours{program, QStringLiteral("-o"), icon, p.file};
        QList<QStringList> theirs{modern::DecoderCommand(p.file, dir + QStringLiteral("/out.png"))};
        if (p.file.endsWith(QLatin1String(".avif")))
            theirs.append({"avifdec", "-j", "8", "--png-compress", "0", p.file, dir + QStringLiteral("/out.png")});
        else if (p.file.endsWith(QLatin1String(".heic")))
            theirs.append(modern::DecoderCommand(p.file, dir + QStringLiteral("/out.y4m")));
        else
            theirs.append(modern::DecoderCommand(p.file, dir + QStringLiteral("/out.ppm")));
        for (const QStringList& floor : theirs) {
            std::vector<double> a, b, ratio;
            for (int i = 0; i <= runs; ++i) {
                QFile::remove(icon);
                const double x = Ms(ours), y = Ms(floor);
                if (i == 0)
                    continue;  // the first of each: caches and page faults
                a.push_back(x), b.push_back(y), ratio.push_back(x / y);
            }
            QStringList shown = floor;
            for (QString& s : shown)
                s = QFileInfo(s).fileName();
            std::printf("| %s | %.0f ms | `%s` | %.0f ms | %.2f (%.2f to %.2f) |\n", p.name, Median(a),
                        qPrintable(shown.join(' ')), Median(b), Median(ratio),
                        *std::min_element(ratio.begin(), ratio.end()), *std::max_element(ratio.begin(), ratio.end()));
            std::fflush(stdout);
        }
    }
    return 0;
}
