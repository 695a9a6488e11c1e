/*
 * Scales a picture to an exact size in up to two steps. ScalePicture first averages the source
 * down to the smaller of source and target along each side, and when that is already the target,
 * it returns the average's 8-bit result. Otherwise the 16-bit average passes through ToLinear,
 * Enlarge and ToArgb32, which carry doubles so that rounding to 8 bits comes once, at the end.
 */
#include "picture/resample.h"

#include "picture/area_average.h"

#include <algorithm>
#include <vector>

namespace {

// A small picture in linear light, colour premultiplied by alpha: the form in
// which enlarging interpolates.
struct Linear {
    int width = 0, height = 0;
    std::vector<double> px;  // width * height * 4: red, green, blue, alpha
    double* at(int x, int y) { return px.data() + (std::size_t(y) * std::size_t(width) + std::size_t(x)) * 4; }
};

Linear ToLinear(const QImage& image)
{
    // RGBA64 is not premultiplied, so each channel can index the table directly; alpha is
    // multiplied in only after the lookup, as the table is not linear.
    const QImage deep = image.convertToFormat(QImage::Format_RGBA64);
    Linear out{deep.width(), deep.height(), std::vector<double>(std::size_t(deep.width()) * deep.height() * 4)};
    const std::uint32_t* lin = srgb::Linear16();
    for (int y = 0; y < deep.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgba64*>(deep.constScanLine(y));
        for (int x = 0; x < deep.width(); ++x) {
            const double a = line[x].alpha() / 65535.0;
            double* o = out.at(x, y);
            o[0] = lin[line[x].red()] / srgb::kLinearUnit * a;
            o[1] = lin[line[x].green()] / srgb::kLinearUnit * a;
            o[2] = lin[line[x].blue()] / srgb::kLinearUnit * a;
            o[3] = a;
        }
    }
    return out;
}

// Where target pixel j of `dst` takes its value from a side of `src` pixels
// (src <= dst): one source pixel, or two with weights.
struct Tap {
    int first = 0;
    double second = 0;  // weight of pixel first + 1
};

std::vector<Tap> Taps(int src, int dst)
{
    std::vector<Tap> taps(static_cast<std::size_t>(dst));
    for (int j = 0; j < dst; ++j) {
        // Also taken when src equals dst: each pixel then maps to itself, so a side that needs no
        // enlarging passes unchanged. From 3 to 6 pixels, first runs 0, 0, 1, 1, 2, 2. src must be
        // at least 1.
        if (dst % src == 0) {  // a whole factor: blocks
            taps[std::size_t(j)] = {j / (dst / src), 0.0};
            continue;
        }
        // Linear interpolation between pixel centres; the outermost half
        // pixels repeat the edge.
        const double pos = std::clamp((j + 0.5) * src / dst - 0.5, 0.0, double(src - 1));
        const int i0 = std::min(int(pos), src - 1);
        // The last source pixel gets weight 0, which keeps Enlarge from reading past the side.
        // From 2 to 3 pixels, pos is 0, 0.5 and 1, giving {0, 0}, {0, 0.5} and {1, 0}.
        taps[std::size_t(j)] = {i0, i0 + 1 < src ? pos - i0 : 0.0};
    }
    return taps;
}

// Enlarges along x, then along y.
Linear Enlarge(Linear in, int width, int height)
{
    const std::vector<Tap> tx = Taps(in.width, width), ty = Taps(in.height, height);
    // Target width but still source height: the second pass takes its rows from here.
    Linear wide{width, in.height, std::vector<double>(std::size_t(width) * in.height * 4)};
    for (int y = 0; y < in.height; ++y)
        for (int x = 0; x < width; ++x) {
            const Tap& t = tx[std::size_t(x)];
            const double* a = in.at(t.first, y);
            const double* b = t.second > 0 ? in.at(t.first + 1, y) : a;
            for (int k = 0; k < 4; ++k)
                wide.at(x, y)[k] = a[k] + t.second * (b[k] - a[k]);
        }
    Linear out{width, height, std::vector<double>(std::size_t(width) * height * 4)};
    for (int y = 0; y < height; ++y) {
        const Tap& t = ty[std::size_t(y)];
        for (int x = 0; x < width; ++x) {
            const double* a = wide.at(x, t.first);
            const double* b = t.second > 0 ? wide.at(x, t.first + 1) : a;
            for (int k = 0; k < 4; ++k)
                out.at(x, y)[k] = a[k] + t.second * (b[k] - a[k]);
        }
    }
    return out;
}

QImage ToArgb32(Linear& in)
{
    QImage out(in.width, in.height, QImage::Format_ARGB32);
    for (int y = 0; y < in.height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < in.width; ++x) {
            const double* p = in.at(x, y);
            const double a = std::clamp(p[3], 0.0, 1.0);
            const int alpha = int(a * 255.0 + 0.5);
            // An alpha that rounds to 0 gives a wholly zero pixel, which also keeps the division
            // by a away from zero. The colour is divided by the unrounded alpha: 0.5 is stored as
            // 128, yet the division uses 0.5.
            line[x] = alpha == 0 ? 0
                                 : qRgba(srgb::Encode8(p[0] / a), srgb::Encode8(p[1] / a), srgb::Encode8(p[2] / a), alpha);
        }
    }
    return out;
}

}  // namespace

QImage ScalePicture(const QImage& source, int width, int height)
{
    if (source.isNull() || width < 1 || height < 1)
        return {};
    // 64 x 16 scaled to 32 x 32 is averaged to 32 x 16 here, then its rows are doubled by Enlarge.
    const int w = std::min(width, source.width()), h = std::min(height, source.height());
    const bool enlarge = w != width || h != height;
    AreaAverage average;
    if (!average.start(Footprints::Of(std::uint32_t(source.width()), std::uint32_t(w)),
                       Footprints::Of(std::uint32_t(source.height()), std::uint32_t(h)), source.hasAlphaChannel(),
                       enlarge ? AreaAverage::Output::Codes16 : AreaAverage::Output::Codes8, 0))
        return {};
    average.addImage(source);
    if (!enlarge)
        return average.image().convertToFormat(QImage::Format_ARGB32);
    Linear big = Enlarge(ToLinear(average.image()), width, height);
    return ToArgb32(big);
}
