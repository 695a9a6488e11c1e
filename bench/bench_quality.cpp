// Picture quality benchmark (docs/benchmarks.md, "Picture decoding").
//
// From files on disk to icon bytes, the path a conversion takes: the file's
// bytes through DecodePicture (with its reduced-size readers), then
// Picture::bestFor and ScalePicture at 16x16 and 32x32, and the cells the
// conversion makes of that (a cell covered less than half is transparent,
// every other one opaque in its straight colour). Each icon is scored against
// a reference computed here on its own, in double precision, from a FULL
// decode of the same file: Qt's decoder at full size (16-bit PNG samples
// kept) for PNG and BMP, and `djpeg` at full size for JPEG, followed by the
// exact linear-light area average over each icon cell.
//
// Opaque pictures: PSNR over red, green and blue of every cell. Pictures with
// alpha: PSNR over the colour of the cells the reference covers at least half
// (against its un-premultiplied average), and the number of cells whose
// transparency differs from the reference's (coverage below one half).
//
//   bench_quality [work-folder] [repetitions] [small] [only=TEXT] [file=PATH...]
// (defaults: /tmp/vantrel-bench-quality, 3; "small" leaves out the 16384 x
// 16384 pictures, "only=JPEG" runs the cases whose name holds "JPEG"). The pictures are generated once and kept in the folder.
// Needs djpeg (libjpeg-turbo-progs) and ImageMagick's convert (interlaced PNG).
#include "bench/pictures.h"
#include "ui/picture/area_average.h"
#include "ui/picture/picture.h"
#include "ui/picture/resample.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>
#include <QPainterPath>
#include <QProcess>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

// ---- pictures ---------------------------------------------------------------

// Smooth gradients with fine noise, like a photo; `alpha` adds a ramp of
// coverage from a quarter to full, left to right. `deep` makes 16-bit samples
// whose gradient has 256 steps between two 8-bit codes.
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

bool Save(const QImage& image, const QString& path, const char* format, int quality = -1, int compression = -1,
          bool progressive = false)
{
    QImageWriter writer(path, format);
    if (quality >= 0)
        writer.setQuality(quality);
    if (compression >= 0)
        writer.setCompression(compression);
    writer.setProgressiveScanWrite(progressive);
    return writer.write(image);
}

// ---- the reference ----------------------------------------------------------

// Exact sums of linear-light colour (times coverage) and coverage over each
// cell of a 32 x 32 grid laid over the picture; the 16 x 16 grid's cells are
// 2 x 2 of these.
class Reference {
public:
    Reference(int w, int h) : w_(w), h_(h)
    {
        for (int i = 0; i < 65536; ++i)
            lin_[std::size_t(i)] = srgb::Decode(i / 65535.0);
        auto weights = [](int n, std::vector<int>& cell, std::vector<double>& first) {
            cell.resize(std::size_t(n));
            first.resize(std::size_t(n));
            const double side = n / 32.0;
            for (int i = 0; i < n; ++i) {
                const int c = std::min(31, int(std::floor(i / side)));
                cell[std::size_t(i)] = c;
                first[std::size_t(i)] = std::min(1.0, (c + 1) * side - i);
            }
        };
        weights(w, cellX_, firstX_);
        weights(h, cellY_, firstY_);
    }

    // One row of straight 16-bit RGBA.
    void addRow(int y, const QRgba64* row)
    {
        std::array<double, 33 * 4> line{};
        for (int x = 0; x < w_; ++x) {
            const QRgba64 p = row[x];
            const double a = p.alpha() / 65535.0;
            const double v[4] = {lin_[p.red()] * a, lin_[p.green()] * a, lin_[p.blue()] * a, a};
            const std::size_t c = std::size_t(cellX_[std::size_t(x)]) * 4;
            const double f = firstX_[std::size_t(x)];
            for (int k = 0; k < 4; ++k) {
                line[c + std::size_t(k)] += f * v[k];
                line[c + 4 + std::size_t(k)] += (1 - f) * v[k];
            }
        }
        const int r = cellY_[std::size_t(y)];
        const double f = firstY_[std::size_t(y)];
        for (int c = 0; c < 32; ++c)
            for (int k = 0; k < 4; ++k) {
                sums_[std::size_t(r * 32 + c) * 4 + std::size_t(k)] += f * line[std::size_t(c * 4 + k)];
                if (r < 31)
                    sums_[std::size_t((r + 1) * 32 + c) * 4 + std::size_t(k)] += (1 - f) * line[std::size_t(c * 4 + k)];
            }
    }

    // The n x n cells (16 or 32): linear colour not premultiplied, and coverage.
    std::vector<std::array<double, 4>> cells(int n) const
    {
        const int k = 32 / n;
        std::vector<std::array<double, 4>> out(std::size_t(n * n));
        const double area = double(w_) * h_ / (double(n) * n);
        for (int cy = 0; cy < n; ++cy)
            for (int cx = 0; cx < n; ++cx) {
                std::array<double, 4> s{};
                for (int dy = 0; dy < k; ++dy)
                    for (int dx = 0; dx < k; ++dx)
                        for (int c = 0; c < 4; ++c)
                            s[std::size_t(c)] += sums_[std::size_t(((cy * k + dy) * 32 + cx * k + dx) * 4 + c)];
                std::array<double, 4>& o = out[std::size_t(cy * n + cx)];
                o[3] = s[3] / area;
                for (int c = 0; c < 3; ++c)
                    o[std::size_t(c)] = s[3] > 0 ? s[std::size_t(c)] / s[3] : 0.0;
            }
        return out;
    }

private:
    int w_, h_;
    std::vector<double> lin_ = std::vector<double>(65536);
    std::vector<int> cellX_, cellY_;
    std::vector<double> firstX_, firstY_;  // the part of a pixel in its first cell
    std::vector<double> sums_ = std::vector<double>(32 * 32 * 4, 0.0);
};

int ToByte(double linear) { return srgb::Encode8(linear); }

// Qt's full decode, allocation limit lifted.
bool ReferenceFromQt(const QString& path, Reference** out)
{
    QImageReader::setAllocationLimit(0);
    QImageReader reader(path);
    const QImage image = reader.read();
    if (image.isNull())
        return false;
    *out = new Reference(image.width(), image.height());
    for (int y = 0; y < image.height(); y += 64) {
        const QImage strip = image.copy(0, y, image.width(), std::min(64, image.height() - y))
                                 .convertToFormat(QImage::Format_RGBA64);
        for (int r = 0; r < strip.height(); ++r)
            (*out)->addRow(y + r, reinterpret_cast<const QRgba64*>(strip.constScanLine(r)));
    }
    return true;
}

// djpeg's full-size decode, read from its output as it comes.
bool ReferenceFromDjpeg(const QString& path, Reference** out)
{
    QProcess djpeg;
    djpeg.start(QStringLiteral("djpeg"), {QStringLiteral("-pnm"), path});
    if (!djpeg.waitForStarted())
        return false;
    QByteArray buffer;
    auto need = [&](qsizetype n) {
        while (buffer.size() < n) {
            if (!djpeg.waitForReadyRead(60000) && djpeg.bytesAvailable() == 0)
                return false;
            buffer += djpeg.readAll();
        }
        return true;
    };
    // "P5" or "P6", width, height, maxval, one whitespace byte.
    std::vector<QByteArray> fields;
    qsizetype at = 0;
    while (fields.size() < 4) {
        if (!need(at + 1))
            return false;
        while (at < buffer.size() && std::isspace(static_cast<unsigned char>(buffer[at])))
            ++at;
        qsizetype end = at;
        while (true) {
            if (!need(end + 1))
                return false;
            if (std::isspace(static_cast<unsigned char>(buffer[end])))
                break;
            ++end;
        }
        fields.push_back(buffer.mid(at, end - at));
        at = end + 1;
    }
    const int channels = fields[0] == "P6" ? 3 : 1;
    const int w = fields[1].toInt(), h = fields[2].toInt();
    buffer.remove(0, at);
    *out = new Reference(w, h);
    std::vector<QRgba64> row(static_cast<std::size_t>(w));
    const qsizetype rowBytes = qsizetype(w) * channels;
    for (int y = 0; y < h; ++y) {
        if (!need(rowBytes))
            return false;
        const auto* p = reinterpret_cast<const unsigned char*>(buffer.constData());
        for (int x = 0; x < w; ++x) {
            const unsigned char* q = p + qsizetype(x) * channels;
            const quint16 r = quint16(q[0] * 257), g = quint16(q[channels > 1 ? 1 : 0] * 257),
                          b = quint16(q[channels > 1 ? 2 : 0] * 257);
            row[std::size_t(x)] = QRgba64::fromRgba64(r, g, b, 65535);
        }
        buffer.remove(0, rowBytes);
        (*out)->addRow(y, row.data());
    }
    djpeg.waitForFinished(-1);
    return true;
}

// ---- scoring ----------------------------------------------------------------

struct Score {
    double psnr = 0;       // infinity when identical
    double edgePsnr = 0;   // over the outermost ring of cells only
    int maskMismatch = 0;  // cells transparent on one side only
    int compared = 0;      // cells whose colour was compared
};

// `icon` is ScalePicture's n x n result, as the conversion turns it into cells.
Score Compare(const QImage& icon, const std::vector<std::array<double, 4>>& ref, int n)
{
    const QImage straight = icon.convertToFormat(QImage::Format_ARGB32);
    Score s;
    double squares = 0, edgeSquares = 0;
    int edgeCompared = 0;
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            const std::array<double, 4>& r = ref[std::size_t(y * n + x)];
            const QRgb p = straight.pixel(x, y);
            const bool ourTransparent = 2 * qAlpha(p) < 255;
            const bool refTransparent = r[3] < 0.5;
            if (ourTransparent != refTransparent)
                ++s.maskMismatch;
            if (refTransparent)
                continue;
            ++s.compared;
            const bool edge = x == 0 || y == 0 || x == n - 1 || y == n - 1;
            edgeCompared += edge;
            const int ours[3] = {qRed(p), qGreen(p), qBlue(p)};
            for (int c = 0; c < 3; ++c) {
                const double d = ours[c] - ToByte(r[std::size_t(c)]);
                squares += d * d;
                if (edge)
                    edgeSquares += d * d;
            }
        }
    auto psnr = [](double sq, int count) {
        const double mse = count ? sq / (3.0 * count) : 0;
        return mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : INFINITY;
    };
    s.psnr = psnr(squares, s.compared);
    s.edgePsnr = psnr(edgeSquares, edgeCompared);
    return s;
}

QString Db(double psnr) { return std::isinf(psnr) ? QStringLiteral("identical") : QString::number(psnr, 'f', 1) + " dB"; }

struct Case {
    QString name;
    QString file;
    bool jpeg = false;
    bool big = false;
    std::function<bool(const QString&)> make;
};

}  // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QString folder = args.value(1, QStringLiteral("/tmp/vantrel-bench-quality"));
    const int repetitions = std::max(1, args.value(2, QStringLiteral("3")).toInt());
    const bool small = args.contains(QStringLiteral("small"));
    QString only;  // "only=TEXT": just the cases whose name holds TEXT
    for (const QString& a : args)
        if (a.startsWith(QLatin1String("only=")))
            only = a.mid(5);
    QDir().mkpath(folder);
    auto path = [&](const char* name) { return folder + QLatin1Char('/') + QLatin1String(name); };
    const int W = 6000, H = 4000, B = 16384;

    // ImageMagick's convert, from a picture made here (generated first if need be).
    auto convertFrom = [&](const QString& from, const QString& to, QStringList extra = {}) {
        if (!QFileInfo::exists(from) && !Save(LogoLike(W, H, false), from, "png"))
            return false;
        QStringList args{from};
        args += extra;
        args << to;
        return QProcess::execute(QStringLiteral("convert"), args) == 0;
    };
    std::vector<Case> cases = {
        {"PNG RGB 8-bit photo 6000x4000", path("png_rgb8_photo.png"), false, false,
         [&](const QString& f) { return Save(PhotoLike(W, H, false), f, "png"); }},
        {"PNG RGB 8-bit logo 6000x4000", path("png_rgb8_logo.png"), false, false,
         [&](const QString& f) { return Save(LogoLike(W, H, false), f, "png"); }},
        {"PNG RGBA 8-bit photo 6000x4000", path("png_rgba8_photo.png"), false, false,
         [&](const QString& f) { return Save(PhotoLike(W, H, true), f, "png"); }},
        {"PNG RGBA 8-bit logo 6000x4000", path("png_rgba8_logo.png"), false, false,
         [&](const QString& f) { return Save(LogoLike(W, H, true), f, "png"); }},
        {"PNG RGB 16-bit photo 6000x4000", path("png_rgb16_photo.png"), false, false,
         [&](const QString& f) { return Save(PhotoLike(W, H, false, true), f, "png"); }},
        {"PNG RGBA 16-bit logo 6000x4000", path("png_rgba16_logo.png"), false, false,
         [&](const QString& f) { return Save(LogoLike(W, H, true, QImage::Format_RGBA64), f, "png"); }},
        {"PNG palette logo 6000x4000", path("png_palette_logo.png"), false, false,
         [&](const QString& f) {
             return Save(LogoLike(W, H, false).convertToFormat(QImage::Format_Indexed8, Qt::ThresholdDither), f,
                         "png");
         }},
        {"PNG interlaced logo 6000x4000", path("png_interlaced_logo.png"), false, false,
         [&](const QString& f) {
             const QString plain = path("png_rgb8_logo.png");
             if (!QFileInfo::exists(plain) && !Save(LogoLike(W, H, false), plain, "png"))
                 return false;
             return QProcess::execute(QStringLiteral("convert"), {plain, QStringLiteral("-interlace"),
                                                                  QStringLiteral("PNG"), f}) == 0;
         }},
        {"BMP 24-bit logo 6000x4000", path("bmp_logo.bmp"), false, false,
         [&](const QString& f) { return Save(LogoLike(W, H, false), f, "bmp"); }},
        {"TIFF RGB photo 6000x4000", path("tiff_photo.tif"), false, false,
         [&](const QString& f) { return Save(PhotoLike(W, H, false).convertToFormat(QImage::Format_RGB888), f, "tiff"); }},
        {"GIF logo 6000x4000", path("gif_logo.gif"), false, false,
         [&](const QString& f) { return convertFrom(path("png_rgb8_logo.png"), f); }},
        {"PCX 24-bit logo 6000x4000", path("pcx_logo.pcx"), false, false,
         [&](const QString& f) { return convertFrom(path("png_rgb8_logo.png"), f, {QStringLiteral("-type"), QStringLiteral("TrueColor")}); }},
        {"JPEG baseline photo 6000x4000", path("jpeg_photo.jpg"), true, false,
         [&](const QString& f) { return Save(PhotoLike(W, H, false), f, "jpeg", 90); }},
        {"JPEG baseline logo 6000x4000", path("jpeg_logo.jpg"), true, false,
         [&](const QString& f) { return Save(LogoLike(W, H, false), f, "jpeg", 90); }},
        {"JPEG progressive photo 6000x4000", path("jpeg_prog_photo.jpg"), true, false,
         [&](const QString& f) { return Save(PhotoLike(W, H, false), f, "jpeg", 90, -1, true); }},
        {"JPEG progressive logo 6000x4000", path("jpeg_prog_logo.jpg"), true, false,
         [&](const QString& f) { return Save(LogoLike(W, H, false), f, "jpeg", 90, -1, true); }},
        // Odd sizes, not multiples of 8 or 32, with a frame one pixel wide;
        // line art and text at the qualities people save them at.
        {"JPEG photo with frame 2049x2049 q90", path("jpeg_photo_frame_2049.jpg"), true, false,
         [&](const QString& f) { return Save(Framed(PhotoLike(2049, 2049, false)), f, "jpeg", 90); }},
        {"JPEG photo with frame 1000x667 q90", path("jpeg_photo_frame_1000.jpg"), true, false,
         [&](const QString& f) { return Save(Framed(PhotoLike(1000, 667, false)), f, "jpeg", 90); }},
        {"JPEG photo with frame 6001x4003 q90", path("jpeg_photo_frame_6001.jpg"), true, false,
         [&](const QString& f) { return Save(Framed(PhotoLike(6001, 4003, false)), f, "jpeg", 90); }},
        {"JPEG diagram 720x477 q90", path("jpeg_diagram_720.jpg"), true, false,
         [&](const QString& f) { return Save(DiagramLike(720, 477), f, "jpeg", 90); }},
        {"JPEG diagram 2013x2241 q75", path("jpeg_diagram_2013_q75.jpg"), true, false,
         [&](const QString& f) { return Save(DiagramLike(2013, 2241), f, "jpeg", 75); }},
        {"JPEG diagram 2013x2241 q95", path("jpeg_diagram_2013_q95.jpg"), true, false,
         [&](const QString& f) { return Save(DiagramLike(2013, 2241), f, "jpeg", 95); }},
        {"JPEG diagram 6001x4003 q90", path("jpeg_diagram_6001.jpg"), true, false,
         [&](const QString& f) { return Save(DiagramLike(6001, 4003), f, "jpeg", 90); }},
        {"PNG photo with frame 4031x3023", path("png_photo_frame_4031.png"), false, false,
         [&](const QString& f) { return Save(Framed(PhotoLike(4031, 3023, false)), f, "png"); }},
        {"PNG diagram 2013x2241", path("png_diagram_2013.png"), false, false,
         [&](const QString& f) { return Save(DiagramLike(2013, 2241), f, "png"); }},
        {"PNG RGB 8-bit logo 16384x16384", path("png_rgb8_logo_16k.png"), false, true,
         [&](const QString& f) { return Save(LogoLike(B, B, false), f, "png", -1, 1); }},
        {"PNG RGBA 8-bit photo 16384x16384", path("png_rgba8_photo_16k.png"), false, true,
         [&](const QString& f) { return Save(PhotoLike(B, B, true), f, "png", -1, 1); }},
        {"JPEG baseline logo 16384x16384", path("jpeg_logo_16k.jpg"), true, true,
         [&](const QString& f) { return Save(LogoLike(B, B, false), f, "jpeg", 90); }},
        {"JPEG baseline photo 16384x16384", path("jpeg_photo_16k.jpg"), true, true,
         [&](const QString& f) { return Save(PhotoLike(B, B, false), f, "jpeg", 90); }},
    };

    // "file=PATH": a picture of one's own, scored the same way (JPEG against
    // djpeg's full decode, the rest against Qt's).
    for (const QString& a : args)
        if (a.startsWith(QLatin1String("file="))) {
            const QString f = a.mid(5);
            const QString suffix = QFileInfo(f).suffix().toLower();
            cases.push_back({QFileInfo(f).fileName(), f, suffix == QLatin1String("jpg") || suffix == QLatin1String("jpeg"),
                             false, [](const QString&) { return false; }});
        }
    std::printf("| picture | file | decoded at | decode + 16 + 32 (median of %d) | 32x32 | 16x16 | edge cells 32x32, 16x16 | "
                "mask differences |\n",
                repetitions);
    std::printf("|---|---|---|---|---|---|---|---|\n");
    for (const Case& c : cases) {
        if ((c.big && small) || !c.name.contains(only))
            continue;
        if (!QFileInfo::exists(c.file) && !c.make(c.file)) {
            std::printf("| %s | FAILED to generate | | | | | |\n", qPrintable(c.name));
            continue;
        }
        QFile file(c.file);
        file.open(QIODevice::ReadOnly);
        const QByteArray bytes = file.readAll();

        std::vector<qint64> times;
        QImage icons[2];
        Picture picture;
        for (int r = 0; r < repetitions; ++r) {
            QElapsedTimer timer;
            timer.start();
            picture = DecodePicture(bytes);
            for (int i = 0; i < 2; ++i) {
                const int n = i ? 32 : 16;
                icons[i] = ScalePicture(picture.bestFor(QSize(n, n)), n, n);
            }
            times.push_back(timer.elapsed());
        }
        std::sort(times.begin(), times.end());
        if (picture.isNull()) {
            std::printf("| %s | refused: %s | | | | | |\n", qPrintable(c.name), qPrintable(picture.error));
            continue;
        }

        Reference* ref = nullptr;
        // Qt reads no PCX: the reference of the PCX logo is the PNG it was
        // converted from without loss (24-bit), decoded in full.
        const QString refFile = c.file.endsWith(QLatin1String(".pcx")) ? path("png_rgb8_logo.png") : c.file;
        const bool ok = c.jpeg ? ReferenceFromDjpeg(c.file, &ref) : ReferenceFromQt(refFile, &ref);
        if (!ok || !ref) {
            std::printf("| %s | reference FAILED | | | | | |\n", qPrintable(c.name));
            continue;
        }
        const Score s16 = Compare(icons[0], ref->cells(16), 16);
        const Score s32 = Compare(icons[1], ref->cells(32), 32);
        delete ref;
        std::printf("| %s | %.1f MiB | %dx%d | %lld ms | %s | %s | %s, %s | %d, %d |\n", qPrintable(c.name),
                    bytes.size() / 1048576.0, picture.image.width(), picture.image.height(),
                    static_cast<long long>(times[times.size() / 2]), qPrintable(Db(s32.psnr)), qPrintable(Db(s16.psnr)),
                    qPrintable(Db(s32.edgePsnr)), qPrintable(Db(s16.edgePsnr)), s32.maskMismatch, s16.maskMismatch);
        std::fflush(stdout);
    }
    return 0;
}
