// Quality of the full icon set, from the file on disk to every entry
// (docs/benchmarks.md, "Quality from the file to the icon").
//
// Each picture is written to a file, then taken the way a conversion takes
// it: the file's bytes through DecodePicture, then FullSetImages, which gives
// the 16, 24, 32, 48, 64, 128 and 256 entries of the full set (colour not
// premultiplied, alpha the coverage). Each entry is scored against a reference
// computed here on its own, in double precision, from a FULL decode of the
// same file (Qt's decoder at full size, 16-bit samples kept, for PNG and BMP;
// `djpeg` at full scale for JPEG): the exact linear-light area average of the
// picture over each cell of the n x n entry (the picture stretched to the
// square, as the icons are), colour weighted by coverage, rounded once to 8
// bits (colour through the exact sRGB curve, alpha half up).
//
// Per entry: the PSNR of the colour (red, green, blue of every cell that
// either covers at all) and of alpha (every cell), edge cells included, and
// the largest difference in codes. Target: 55 dB or better ("identical"
// where nothing differs); 50 dB for AVIF, HEIC and JPEG XL, whose
// reference is their own decoder's output (avifdec, heif-convert, djxl, at
// 16 bits for a deeper picture). Every picture has at least 256 pixels a side, so
// each entry is an average, never an enlargement.
//
//   bench_quality [work-folder] [only=TEXT]
// (default folder /tmp/vantrel-bench-quality; the pictures are generated once
// and kept there). Needs djpeg (libjpeg-turbo-progs), and avifenc/avifdec,
// heif-enc/heif-convert and cjxl/djxl (libavif-bin, libheif-examples,
// libjxl-tools).
#include "bench/modern_pictures.h"
#include "bench/pictures.h"
#include "convert/full_set.h"
#include "picture/area_average.h"
#include "picture/picture.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>
#include <QProcess>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

// Smooth gradients with fine noise, like a photo; `alpha` adds a ramp of
// coverage from a quarter to full, left to right; `deep` makes 16-bit samples.
QImage PhotoLike(int w, int h, bool alpha, bool deep = false)
{
    QImage image(w, h, deep ? (alpha ? QImage::Format_RGBA64 : QImage::Format_RGBX64)
                            : (alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32));
    quint32 seed = 12345;
    for (int y = 0; y < h; ++y) {
        const int gy = int(qint64(y) * 65535 / h);
        auto* line32 = reinterpret_cast<QRgb*>(image.scanLine(y));
        auto* line64 = reinterpret_cast<QRgba64*>(image.scanLine(y));
        for (int x = 0; x < w; ++x) {
            seed = seed * 1664525u + 1013904223u;
            const int noise = (int(seed >> 28) - 8) * 257;
            const int gx = int(qint64(x) * 65535 / w);
            const int r = std::clamp(gx + noise, 0, 65535);
            const int g = std::clamp(gy + noise, 0, 65535);
            const int b = std::clamp(65535 - (gx + gy) / 2 + noise, 0, 65535);
            const int a = alpha ? std::clamp(16384 + gx * 3 / 4, 0, 65535) : 65535;
            if (deep)
                line64[x] = QRgba64::fromRgba64(quint16(r), quint16(g), quint16(b), quint16(a));
            else
                line32[x] = qRgba(r / 257, g / 257, b / 257, a / 257);
        }
    }
    return image;
}

// The picture with a dark frame one pixel wide at its very edge: what the
// edge cells must keep.
QImage Framed(QImage image)
{
    QPainter p(&image);
    p.setPen(QPen(QColor(20, 20, 30), 1));
    p.drawRect(0, 0, image.width() - 1, image.height() - 1);
    p.end();
    return image;
}

bool Save(const QImage& image, const QString& path, const char* format, int quality = -1)
{
    QImageWriter writer(path, format);
    if (quality >= 0)
        writer.setQuality(quality);
    return writer.write(image);
}

// The full decode the reference starts from, as straight 16-bit RGBA.
QImage FullDecode(const QString& path, const QString& dir)
{
    QString source = path;
    if (path.endsWith(QLatin1String(".avif")) || path.endsWith(QLatin1String(".heic")) ||
        path.endsWith(QLatin1String(".jxl"))) {
        source = dir + QStringLiteral("/reference.png");
        QStringList command = modern::DecoderCommand(path, source);
        const QString program = command.takeFirst();
        if (!modern::Run(program, command))
            return {};
    } else if (path.endsWith(QLatin1String(".jpg"))) {
        source = dir + QStringLiteral("/reference.ppm");
        if (QProcess::execute(QStringLiteral("djpeg"), {QStringLiteral("-outfile"), source, path}) != 0)
            return {};
    }
    QImageReader::setAllocationLimit(0);
    QImageReader reader(source);
    return reader.read().convertToFormat(QImage::Format_RGBA64);
}

// The exact linear-light area average of `image` over an n x n grid (n at
// most the picture's sides), rounded once to 8 bits: RGBA, colour not
// premultiplied (0 where nothing covers).
std::vector<std::array<int, 4>> ReferenceCells(const QImage& image, int n)
{
    static std::vector<double> lin;
    if (lin.empty())
        for (int i = 0; i < 65536; ++i)
            lin.push_back(srgb::Decode(i / 65535.0));
    const int w = image.width(), h = image.height();
    // Pixel i of a side of `len` pixels lies in cell c, and for the part past
    // the cell's end in cell c + 1. Positions in units of 1/n pixel, exact.
    auto split = [n](int len, std::vector<int>& cell, std::vector<double>& first) {
        cell.resize(std::size_t(len));
        first.resize(std::size_t(len));
        for (int i = 0; i < len; ++i) {
            const qint64 start = qint64(i) * n;
            const int c = int(start / len);
            const qint64 end = qint64(c + 1) * len;
            cell[std::size_t(i)] = c;
            first[std::size_t(i)] = std::min<double>(1.0, double(end - start) / n);
        }
    };
    std::vector<int> cx, cy;
    std::vector<double> fx, fy;
    split(w, cx, fx);
    split(h, cy, fy);
    const std::size_t stride = std::size_t(n + 1) * 4;
    std::vector<double> sums(std::size_t(n + 1) * stride, 0.0);
    std::vector<double> line(stride);
    for (int y = 0; y < h; ++y) {
        std::fill(line.begin(), line.end(), 0.0);
        const auto* row = reinterpret_cast<const QRgba64*>(image.constScanLine(y));
        for (int x = 0; x < w; ++x) {
            const QRgba64 p = row[x];
            const double a = p.alpha() / 65535.0;
            const double v[4] = {lin[p.red()] * a, lin[p.green()] * a, lin[p.blue()] * a, a};
            const std::size_t c = std::size_t(cx[std::size_t(x)]) * 4;
            const double f = fx[std::size_t(x)];
            for (int k = 0; k < 4; ++k) {
                line[c + std::size_t(k)] += f * v[k];
                line[c + 4 + std::size_t(k)] += (1 - f) * v[k];
            }
        }
        const std::size_t r = std::size_t(cy[std::size_t(y)]);
        const double f = fy[std::size_t(y)];
        for (std::size_t i = 0; i < std::size_t(n) * 4; ++i) {
            sums[r * stride + i] += f * line[i];
            sums[(r + 1) * stride + i] += (1 - f) * line[i];
        }
    }
    const double area = double(w) * h / (double(n) * n);
    std::vector<std::array<int, 4>> out(std::size_t(n) * std::size_t(n));
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            const double* s = &sums[std::size_t(y) * stride + std::size_t(x) * 4];
            auto& o = out[std::size_t(y) * std::size_t(n) + std::size_t(x)];
            for (int c = 0; c < 3; ++c)
                o[std::size_t(c)] = s[3] > 0 ? srgb::Encode8(s[c] / s[3]) : 0;
            o[3] = int(std::floor(s[3] / area * 255 + 0.5));
        }
    return out;
}

double Psnr(double squares, double count)
{
    if (count == 0 || squares == 0)
        return INFINITY;
    return 10 * std::log10(255.0 * 255.0 / (squares / count));
}

QString Db(double v) { return std::isinf(v) ? QStringLiteral("identical") : QString::number(v, 'f', 1); }

struct Case {
    QString name;
    QString file;
    std::function<bool(const QString&)> make;
    double target = 55;
};

}  // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QString dir = QStringLiteral("/tmp/vantrel-bench-quality"), only;
    for (int i = 1; i < argc; ++i) {
        const QString a = QString::fromLocal8Bit(argv[i]);
        if (a.startsWith(QLatin1String("only=")))
            only = a.mid(5);
        else
            dir = a;
    }
    QDir().mkpath(dir);
    auto path = [&](const char* name) { return dir + QLatin1Char('/') + QLatin1String(name); };
    const std::vector<Case> cases = {
        {QStringLiteral("JPEG photo 6000x4000"), path("photo_6000x4000.jpg"),
         [](const QString& f) { return Save(PhotoLike(6000, 4000, false), f, "jpeg", 92); }},
        {QStringLiteral("PNG photo 1200x1200"), path("photo_1200.png"),
         [](const QString& f) { return Save(PhotoLike(1200, 1200, false), f, "png"); }},
        {QStringLiteral("PNG 16-bit photo, alpha ramp, 1500x1000"), path("photo16a_1500x1000.png"),
         [](const QString& f) { return Save(PhotoLike(1500, 1000, true, true), f, "png"); }},
        {QStringLiteral("JPEG framed photo 1000x1000"), path("framed_1000.jpg"),
         [](const QString& f) { return Save(Framed(PhotoLike(1000, 1000, false)), f, "jpeg", 95); }},
        {QStringLiteral("PNG framed photo 2000x1500"), path("framed_2000x1500.png"),
         [](const QString& f) { return Save(Framed(PhotoLike(2000, 1500, false)), f, "png"); }},
        {QStringLiteral("PNG framed photo 777x555"), path("framed_777x555.png"),
         [](const QString& f) { return Save(Framed(PhotoLike(777, 555, false)), f, "png"); }},
        {QStringLiteral("PNG diagram 1600x1200"), path("diagram_1600x1200.png"),
         [](const QString& f) { return Save(DiagramLike(1600, 1200), f, "png"); }},
        {QStringLiteral("JPEG diagram 1920x1080"), path("diagram_1920x1080.jpg"),
         [](const QString& f) { return Save(DiagramLike(1920, 1080), f, "jpeg", 90); }},
        {QStringLiteral("PNG transparent logo 2000x2000"), path("logo_2000.png"),
         [](const QString& f) { return Save(LogoLike(2000, 2000, true), f, "png"); }},
        {QStringLiteral("PNG transparent logo 1000x700"), path("logo_1000x700.png"),
         [](const QString& f) { return Save(LogoLike(1000, 700, true), f, "png"); }},
        {QStringLiteral("PNG transparent logo 300x1000"), path("logo_300x1000.png"),
         [](const QString& f) { return Save(LogoLike(300, 1000, true), f, "png"); }},
        {QStringLiteral("BMP 8-bit logo 999x333"), path("logo_999x333.bmp"),
         [](const QString& f) { return Save(LogoLike(999, 333, false).convertToFormat(QImage::Format_Indexed8), f, "bmp"); }},
        {QStringLiteral("PNG framed banner 3000x400"), path("banner_3000x400.png"),
         [](const QString& f) { return Save(Framed(PhotoLike(3000, 400, false)), f, "png"); }},
        {QStringLiteral("AVIF photo 4032x3024"), path("photo_4032x3024.avif"),
         [](const QString& f) { return modern::Encode(PhotoLike(4032, 3024, false), f, false); }, 50},
        {QStringLiteral("AVIF 10-bit framed photo, alpha ramp, lossless, 1500x1000"), path("photo10a_1500x1000.avif"),
         [](const QString& f) { return modern::Encode(Framed(PhotoLike(1500, 1000, true, true)), f, true); }, 50},
        {QStringLiteral("AVIF transparent logo 1000x700"), path("logo_1000x700.avif"),
         [](const QString& f) { return modern::Encode(LogoLike(1000, 700, true), f, false); }, 50},
        {QStringLiteral("AVIF framed photo, lossless, 2000x1500"), path("framed_2000x1500.avif"),
         [](const QString& f) { return modern::Encode(Framed(PhotoLike(2000, 1500, false)), f, true); }, 50},
        {QStringLiteral("HEIC transparent logo, lossless, 2000x2000"), path("logo_2000.heic"),
         [](const QString& f) { return modern::Encode(LogoLike(2000, 2000, true), f, true); }, 50},
        {QStringLiteral("HEIC phone grid 4032x3024"), path("phone_4032x3024.heic"),
         [](const QString& f) { return modern::EncodePhoneGrid(PhotoLike(4032, 3024, false), f); }, 50},
        {QStringLiteral("HEIC 10-bit framed photo, lossless, 1500x1000"), path("photo10_1500x1000.heic"),
         [](const QString& f) { return modern::Encode(Framed(PhotoLike(1500, 1000, false, true)), f, true); }, 50},
        {QStringLiteral("HEIC transparent logo 1000x700"), path("logo_1000x700.heic"),
         [](const QString& f) { return modern::Encode(LogoLike(1000, 700, true), f, false); }, 50},
        {QStringLiteral("JPEG XL photo 4032x3024"), path("photo_4032x3024.jxl"),
         [](const QString& f) { return modern::Encode(PhotoLike(4032, 3024, false), f, false); }, 50},
        // djxl 0.7 writes no 16-bit PNG with alpha ("Alpha bit depth does
        // not match image bit depth"): the deeper picture is opaque.
        {QStringLiteral("JPEG XL 16-bit framed photo, lossless, 1500x1000"), path("photo16_1500x1000.jxl"),
         [](const QString& f) { return modern::Encode(Framed(PhotoLike(1500, 1000, false, true)), f, true); }, 50},
        {QStringLiteral("JPEG XL transparent logo 1000x700"), path("logo_1000x700.jxl"),
         [](const QString& f) { return modern::Encode(LogoLike(1000, 700, true), f, false); }, 50},
        {QStringLiteral("JPEG XL transparent logo, lossless, 2000x2000"), path("logo_2000.jxl"),
         [](const QString& f) { return modern::Encode(LogoLike(2000, 2000, true), f, true); }, 50},
    };

    std::printf("| picture | entry | colour | alpha | largest difference (codes) | target |\n|---|---|---|---|---|---|\n");
    int failures = 0;
    for (const Case& c : cases) {
        if (!only.isEmpty() && !c.name.contains(only))
            continue;
        if (!QFileInfo::exists(c.file) && !c.make(c.file)) {
            std::printf("| %s | | could not write the file | | | NO |\n", qPrintable(c.name));
            ++failures;
            continue;
        }
        QFile file(c.file);
        file.open(QIODevice::ReadOnly);
        const QByteArray bytes = file.readAll();
        QElapsedTimer timer;
        timer.start();
        const Picture picture = DecodePicture(bytes);
        const std::vector<RgbaImage> entries = FullSetImages(picture, picture);
        const double ms = double(timer.nsecsElapsed()) / 1e6;
        const QImage full = FullDecode(c.file, dir);
        if (picture.isNull() || entries.empty() || full.isNull()) {
            std::printf("| %s | | decode failed: %s | | | NO |\n", qPrintable(c.name), qPrintable(picture.error));
            ++failures;
            continue;
        }
        for (const RgbaImage& entry : entries) {
            const int n = entry.size;
            const auto ref = ReferenceCells(full, n);
            double colourSq = 0, colourCount = 0, alphaSq = 0;
            int largest = 0;
            for (std::size_t i = 0; i < ref.size(); ++i) {
                const std::uint8_t* p = &entry.rgba[i * 4];
                const int da = int(p[3]) - ref[i][3];
                alphaSq += double(da) * da;
                largest = std::max(largest, std::abs(da));
                if (ref[i][3] == 0 && p[3] == 0)
                    continue;  // nothing covers the cell: no colour to compare
                for (int k = 0; k < 3; ++k) {
                    const int d = int(p[k]) - ref[i][std::size_t(k)];
                    colourSq += double(d) * d;
                    colourCount += 1;
                    largest = std::max(largest, std::abs(d));
                }
            }
            const double colour = Psnr(colourSq, colourCount), alpha = Psnr(alphaSq, double(ref.size()));
            const bool ok = std::min(colour, alpha) >= c.target;
            failures += ok ? 0 : 1;
            std::printf("| %s | %d | %s | %s | %d | %.0f dB %s |\n", qPrintable(c.name), n, qPrintable(Db(colour)),
                        qPrintable(Db(alpha)), largest, c.target, ok ? "holds" : "does NOT hold");
        }
        std::printf("| %s | decode + full set %.0f ms | | | | |\n", qPrintable(c.name), ms);
        std::fflush(stdout);
    }
    std::printf("\n%d entries below their target\n", failures);
    return 0;
}
