#include "ui/resample.h"

// Qt's own smooth scaling averages sRGB codes as if they were light and
// weights colour without alpha, which darkens fine detail (a black and white
// checker becomes 128 instead of 188) and lets fully transparent pixels bleed
// their hidden colour into the edges. An icon is mostly edges and fine detail,
// so the filter is written here: separable passes over contribution lists,
// streaming the source a few rows at a time so a 16384 x 16384 picture needs
// no second full-size copy.

#include <QColor>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <deque>
#include <vector>

namespace srgb {
double Decode(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }

double Encode(double l)
{
    l = std::clamp(l, 0.0, 1.0);
    return l <= 0.0031308 ? 12.92 * l : 1.055 * std::pow(l, 1.0 / 2.4) - 0.055;
}

namespace {

const std::array<float, 256>& Table8()
{
    static const std::array<float, 256> table = [] {
        std::array<float, 256> t{};
        for (int i = 0; i < 256; ++i)
            t[std::size_t(i)] = float(Decode(i / 255.0));
        return t;
    }();
    return table;
}

const std::vector<float>& Table16()
{
    static const std::vector<float> table = [] {
        std::vector<float> t(65536);
        for (int i = 0; i < 65536; ++i)
            t[std::size_t(i)] = float(Decode(i / 65535.0));
        return t;
    }();
    return table;
}
}  // namespace

float ToLinear(int code) { return Table8()[std::size_t(std::clamp(code, 0, 255))]; }

int FromLinear(double linear) { return std::clamp(int(std::lround(Encode(linear) * 255.0)), 0, 255); }
}  // namespace srgb

namespace {

// Which source pixels make up each target pixel along one axis, and how much.
struct Axis {
    struct Span {
        int first = 0;        // first source index
        int count = 0;        // number of source indices
        std::size_t at = 0;   // where its weights start in `weights`
    };
    std::vector<Span> spans;  // one per target index
    std::vector<float> weights;
};

Axis MakeAxis(int src, int dst)
{
    Axis axis;
    axis.spans.resize(std::size_t(dst));
    auto add = [&axis](int j, int first, std::initializer_list<float> ws) {
        axis.spans[std::size_t(j)] = {first, int(ws.size()), axis.weights.size()};
        axis.weights.insert(axis.weights.end(), ws);
    };
    if (src == dst) {
        for (int j = 0; j < dst; ++j)
            add(j, j, {1.0f});
    } else if (src > dst) {
        // Target pixel j covers [j*src/dst, (j+1)*src/dst) of the source. In
        // units of 1/dst source pixels every bound is an integer, so the
        // overlaps are exact; the footprint is `src` units long.
        for (int j = 0; j < dst; ++j) {
            const std::int64_t lo = std::int64_t(j) * src, hi = std::int64_t(j + 1) * src;
            const int first = int(lo / dst);
            const int last = int((hi - 1) / dst);
            axis.spans[std::size_t(j)] = {first, last - first + 1, axis.weights.size()};
            for (int i = first; i <= last; ++i) {
                const std::int64_t overlap =
                    std::min<std::int64_t>(std::int64_t(i + 1) * dst, hi) - std::max<std::int64_t>(std::int64_t(i) * dst, lo);
                axis.weights.push_back(float(double(overlap) / double(src)));
            }
        }
    } else if (dst % src == 0) {
        const int factor = dst / src;
        for (int j = 0; j < dst; ++j)
            add(j, j / factor, {1.0f});
    } else {
        // Linear interpolation between source pixel centres; the outermost
        // half pixels repeat the edge.
        for (int j = 0; j < dst; ++j) {
            const double pos = std::clamp((j + 0.5) * src / dst - 0.5, 0.0, double(src - 1));
            const int i0 = std::min(int(pos), src - 1);
            const float f = float(pos - i0);
            if (i0 + 1 < src && f > 0.0f)
                add(j, i0, {1.0f - f, f});
            else
                add(j, i0, {1.0f});
        }
    }
    return axis;
}

// Reads source rows as linear-light premultiplied RGBA floats, in order.
// The common 8-bit layouts and the 16-bit ones of reduced decodes (RGBX64,
// straight RGBA64: picture.h) are read in place; any other format is
// converted a strip of rows at a time.
class RowReader {
public:
    explicit RowReader(const QImage& source) : source_(source)
    {
        switch (source.format()) {
        case QImage::Format_RGB32:
        case QImage::Format_ARGB32:
        case QImage::Format_ARGB32_Premultiplied:
            direct_ = true;
            break;
        case QImage::Format_RGBX64:
        case QImage::Format_RGBA64:
            direct_ = deep_ = true;
            break;
        default:
            deep_ = source.depth() > 32;
            break;
        }
    }

    void read(int y, std::vector<float>& out)
    {
        const int w = source_.width();
        out.resize(std::size_t(w) * 4);
        if (direct_ && deep_) {
            readRgba64(reinterpret_cast<const QRgba64*>(source_.constScanLine(y)), w, out);
            return;
        }
        if (direct_) {
            readArgb(reinterpret_cast<const QRgb*>(source_.constScanLine(y)), w, source_.format(), out);
            return;
        }
        if (strip_.isNull() || y < stripTop_ || y >= stripTop_ + strip_.height()) {
            stripTop_ = y;
            const int rows = std::min(kStripRows, source_.height() - y);
            strip_ = source_.copy(0, y, w, rows)
                         .convertToFormat(deep_ ? QImage::Format_RGBA64 : QImage::Format_ARGB32);
        }
        if (deep_)
            readRgba64(reinterpret_cast<const QRgba64*>(strip_.constScanLine(y - stripTop_)), w, out);
        else
            readArgb(reinterpret_cast<const QRgb*>(strip_.constScanLine(y - stripTop_)), w, QImage::Format_ARGB32, out);
    }

private:
    static constexpr int kStripRows = 32;

    static void readArgb(const QRgb* line, int w, QImage::Format format, std::vector<float>& out)
    {
        const auto& lin = srgb::Table8();
        float* o = out.data();
        for (int x = 0; x < w; ++x, o += 4) {
            QRgb p = line[x];
            if (format == QImage::Format_RGB32) {
                o[0] = lin[qRed(p)];
                o[1] = lin[qGreen(p)];
                o[2] = lin[qBlue(p)];
                o[3] = 1.0f;
                continue;
            }
            if (format == QImage::Format_ARGB32_Premultiplied)
                p = qUnpremultiply(p);
            const float a = float(qAlpha(p)) * (1.0f / 255.0f);
            o[0] = lin[qRed(p)] * a;
            o[1] = lin[qGreen(p)] * a;
            o[2] = lin[qBlue(p)] * a;
            o[3] = a;
        }
    }

    static void readRgba64(const QRgba64* line, int w, std::vector<float>& out)
    {
        const auto& lin = srgb::Table16();
        float* o = out.data();
        for (int x = 0; x < w; ++x, o += 4) {
            const QRgba64 p = line[x];
            const float a = float(p.alpha()) * (1.0f / 65535.0f);
            o[0] = lin[p.red()] * a;
            o[1] = lin[p.green()] * a;
            o[2] = lin[p.blue()] * a;
            o[3] = a;
        }
    }

    const QImage& source_;
    bool direct_ = false;
    bool deep_ = false;
    QImage strip_;
    int stripTop_ = 0;
};

}  // namespace

QImage ScalePicture(const QImage& source, int width, int height)
{
    if (source.isNull() || width < 1 || height < 1)
        return {};
    const Axis ax = MakeAxis(source.width(), width);
    const Axis ay = MakeAxis(source.height(), height);

    RowReader reader(source);
    std::vector<float> line;
    // Horizontally reduced source rows still needed by a later target row.
    struct Reduced {
        int y;
        std::vector<float> px;  // width * 4
    };
    std::deque<Reduced> cache;
    auto reducedRow = [&](int y) -> const std::vector<float>& {
        for (const Reduced& r : cache)
            if (r.y == y)
                return r.px;
        reader.read(y, line);
        std::vector<float> px(std::size_t(width) * 4, 0.0f);
        for (int j = 0; j < width; ++j) {
            const Axis::Span& s = ax.spans[std::size_t(j)];
            const float* w = ax.weights.data() + s.at;
            const float* in = line.data() + std::size_t(s.first) * 4;
            float r = 0, g = 0, b = 0, a = 0;
            for (int k = 0; k < s.count; ++k, in += 4) {
                r += w[k] * in[0];
                g += w[k] * in[1];
                b += w[k] * in[2];
                a += w[k] * in[3];
            }
            float* o = px.data() + std::size_t(j) * 4;
            o[0] = r;
            o[1] = g;
            o[2] = b;
            o[3] = a;
        }
        cache.push_back({y, std::move(px)});
        return cache.back().px;
    };

    QImage out(width, height, QImage::Format_ARGB32);
    std::vector<double> acc(std::size_t(width) * 4);
    for (int j = 0; j < height; ++j) {
        const Axis::Span& s = ay.spans[std::size_t(j)];
        while (!cache.empty() && cache.front().y < s.first)
            cache.pop_front();
        std::fill(acc.begin(), acc.end(), 0.0);
        for (int k = 0; k < s.count; ++k) {
            const double w = ay.weights[s.at + std::size_t(k)];
            const std::vector<float>& row = reducedRow(s.first + k);
            for (std::size_t i = 0; i < acc.size(); ++i)
                acc[i] += w * double(row[i]);
        }
        auto* target = reinterpret_cast<QRgb*>(out.scanLine(j));
        for (int x = 0; x < width; ++x) {
            const double* p = acc.data() + std::size_t(x) * 4;
            const double a = std::clamp(p[3], 0.0, 1.0);
            const int alpha = int(std::lround(a * 255.0));
            if (alpha == 0) {
                target[x] = 0;
                continue;
            }
            target[x] = qRgba(srgb::FromLinear(p[0] / a), srgb::FromLinear(p[1] / a), srgb::FromLinear(p[2] / a), alpha);
        }
    }
    return out;
}
