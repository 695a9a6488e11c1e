// Quality and speed of the scaling filter (picture/resample.h).
//
// Generates a photo-like and a logo-like 6000 x 4000 picture, scales each to
// 32x32 and 16x16 with ScalePicture and with Qt's smooth scaling, and scores
// both against the exact linear-light area average computed here in double
// precision, independently of the filter's code. Then times a 16384 x 16384
// picture (1 GiB in memory; pass --no-huge to skip it).
//
//   build/bench/bench_resample [--no-huge]
#include "picture/resample.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace {
// Turns an sRGB code, 0 to 255, into linear light, 0 to 1, where averaging adds up real light.
// Code 128 gives about 0.216, not 0.5, so averaging the codes themselves would come out too dark.
double Decode(int code)
{
    const double v = code / 255.0;
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}
// The inverse of Decode, rounded to a whole code but kept as a double for Psnr. Linear 0.5 gives
// 187.5 and so 188.
double Encode(double l)
{
    // Rounding in the weighted sums can push a white cell slightly past 1.
    l = std::clamp(l, 0.0, 1.0);
    const double v = l <= 0.0031308 ? 12.92 * l : 1.055 * std::pow(l, 1.0 / 2.4) - 0.055;
    return std::round(v * 255.0);
}

// Photo-like: smooth light and colour, texture at several scales, sensor noise.
QImage Photo(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB32);
    // The fixed seed repeats the same noise on each run, so scores stay comparable between runs
    // built with the same standard library.
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, 6.0);
    for (int y = 0; y < h; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < w; ++x) {
            const double u = double(x) / w, v = double(y) / h;
            const double sky = 150 + 80 * std::sin(3.1 * u + 1.3 * v);
            const double leaves = 40 * std::sin(x * 0.05) * std::cos(y * 0.037) + 25 * std::sin((x + 2 * y) * 0.31);
            const double r = sky * 0.9 + leaves + noise(rng);
            const double g = 90 + 100 * v + leaves * 1.3 + noise(rng);
            const double b = 220 - 150 * u * v + 0.5 * leaves + noise(rng);
            // Red can pass 255 even before noise: 230 * 0.9 + 65 = 272. qRgb keeps only the low 8
            // bits, so without the clamp such highlights would wrap round to dark values.
            line[x] = qRgb(std::clamp(int(r), 0, 255), std::clamp(int(g), 0, 255), std::clamp(int(b), 0, 255));
        }
    }
    return image;
}

// Logo-like: flat colours with hard edges, thin stripes and one-pixel lines.
QImage Logo(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB32);
    const double cx = w * 0.35, cy = h * 0.5, radius = h * 0.3;
    for (int y = 0; y < h; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < w; ++x) {
            QRgb c = qRgb(255, 255, 255);
            const double dx = x - cx, dy = y - cy;
            if (dx * dx + dy * dy < radius * radius)
                c = qRgb(220, 30, 40);
            // Black and white cover equal areas, so a cell inside the stripes should come out near
            // code 188, the linear-light half. A filter that averages codes lands near 128
            // instead.
            if (x > w * 0.6 && x < w * 0.9 && y > h * 0.2 && y < h * 0.8)
                c = ((x / 3) % 2) ? qRgb(0, 0, 0) : qRgb(255, 255, 255);  // 3-pixel stripes
            if (y > h * 0.85 && (y % 2) == 0)
                c = qRgb(10, 60, 200);  // one-pixel lines
            // The difference is a whole number, so -1, 0 and 1 pass: three pixels in each row. At
            // width 6000, row 1000 has them at x = 1599 to 1601.
            if (std::abs(x - y - w / 10) < 2)
                c = qRgb(0, 150, 0);  // a thin diagonal
            line[x] = c;
        }
    }
    return image;
}

// The exact area average, pixel by pixel over its footprint, all in double.
std::vector<double> Reference(const QImage& src, int n)
{
    // Rows are read below as 32-bit QRgb and alpha is ignored, so the source must be an opaque
    // 32-bit picture.
    const int w = src.width(), h = src.height();
    std::vector<double> lin(256);
    for (int i = 0; i < 256; ++i)
        lin[std::size_t(i)] = Decode(i);
    std::vector<double> out(std::size_t(n) * n * 3);
    // Length shared by two intervals, or 0 when they are apart.
    auto overlap = [](double a0, double a1, double b0, double b1) { return std::max(0.0, std::min(a1, b1) - std::max(a0, b0)); };
    for (int ty = 0; ty < n; ++ty) {
        const double y0 = double(ty) * h / n, y1 = double(ty + 1) * h / n;
        for (int tx = 0; tx < n; ++tx) {
            // Cell edges may fall inside a pixel. With w = 6000 and n = 32 a cell is 187.5 pixels
            // wide, so pixel 187 counts half in cell 0 and half in cell 1.
            const double x0 = double(tx) * w / n, x1 = double(tx + 1) * w / n;
            double sum[3] = {0, 0, 0}, area = 0;
            // Rounding the start down and the end up takes in the partly covered rows; the min
            // keeps a rounded-up end inside the picture.
            for (int y = int(y0); y < std::min(h, int(std::ceil(y1))); ++y) {
                const double wy = overlap(y, y + 1, y0, y1);
                const auto* line = reinterpret_cast<const QRgb*>(src.constScanLine(y));
                for (int x = int(x0); x < std::min(w, int(std::ceil(x1))); ++x) {
                    const double wgt = wy * overlap(x, x + 1, x0, x1);
                    sum[0] += wgt * lin[qRed(line[x])];
                    sum[1] += wgt * lin[qGreen(line[x])];
                    sum[2] += wgt * lin[qBlue(line[x])];
                    area += wgt;
                }
            }
            for (int c = 0; c < 3; ++c)
                out[(std::size_t(ty) * n + tx) * 3 + c] = Encode(sum[c] / area);
        }
    }
    return out;
}

// Scores all three channels together against the reference cells, which are in row order. An error
// of one code everywhere gives a mean square of 1, or 48.1 dB; no error at all gives infinity,
// which Db prints as "identical".
double Psnr(const QImage& result, const std::vector<double>& reference, int n)
{
    double se = 0;
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            const QRgb p = qUnpremultiply(result.pixel(x, y));
            const double* r = &reference[(std::size_t(y) * n + x) * 3];
            se += std::pow(qRed(p) - r[0], 2) + std::pow(qGreen(p) - r[1], 2) + std::pow(qBlue(p) - r[2], 2);
        }
    const double mse = se / (3.0 * n * n);
    return mse == 0 ? INFINITY : 10 * std::log10(255.0 * 255.0 / mse);
}

// Needs at least one run. An even number of runs yields the upper of the two middle times.
double MedianMs(const QImage& src, int n, int runs)
{
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer t;
        t.start();
        const QImage out = ScalePicture(src, n, n);
        ms.push_back(t.nsecsElapsed() / 1e6);
        if (out.isNull())
            std::abort();
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

QString Db(double v) { return std::isinf(v) ? QStringLiteral("identical") : QString::number(v, 'f', 1) + " dB"; }
}  // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    // The switch is recognised only as the first argument.
    const bool huge = !(argc > 1 && std::strcmp(argv[1], "--no-huge") == 0);

    std::printf("| picture | size | ScalePicture | Qt smooth scaling | ScalePicture time (median of 5) |\n");
    std::printf("|---|---|---|---|---|\n");
    struct Case {
        const char* name;
        QImage image;
    };
    // Both pictures stay in memory for the whole loop, about 96 MB each.
    for (const Case& c : {Case{"photo-like 6000x4000", Photo(6000, 4000)}, Case{"logo-like 6000x4000", Logo(6000, 4000)}}) {
        for (int n : {32, 16}) {
            const std::vector<double> reference = Reference(c.image, n);
            const QImage ours = ScalePicture(c.image, n, n);
            // The aspect ratio must be ignored: the reference stretches the 3:2 picture to a
            // square, and cells only match if Qt does too.
            const QImage qt = c.image.scaled(n, n, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
            std::printf("| %s | %dx%d | %s | %s | %.0f ms |\n", c.name, n, n, qPrintable(Db(Psnr(ours, reference, n))),
                        qPrintable(Db(Psnr(qt, reference, n))), MedianMs(c.image, n, 5));
        }
    }
    if (huge) {
        QImage big(16384, 16384, QImage::Format_RGB32);
        for (int y = 0; y < big.height(); ++y) {
            auto* line = reinterpret_cast<QRgb*>(big.scanLine(y));
            for (int x = 0; x < big.width(); ++x)
                line[x] = qRgb(x & 0xFF, y & 0xFF, (x ^ y) & 0xFF);
        }
        std::printf("\n16384x16384 (RGB32) to 32x32: %.0f ms (median of 3)\n", MedianMs(big, 32, 3));
        // The old and new pixels exist together during the conversion, so memory briefly reaches
        // about 2 GiB. It happens outside the timed part.
        big = big.convertToFormat(QImage::Format_ARGB32);
        std::printf("16384x16384 (ARGB32) to 84x84: %.0f ms (median of 3)\n", MedianMs(big, 84, 3));
    }
    return 0;
}
