// The scaling filter: linear-light exact area averages, blocks for whole
// enlargements, premultiplied alpha, and the same bytes every time.
#include "picture/area_average.h"
#include "picture/reader.h"
#include "picture/resample.h"
#include "tests/support/threads_chosen.h"

#include <QTest>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {
QImage Filled(int w, int h, QRgb colour, QImage::Format format = QImage::Format_ARGB32)
{
    QImage image(w, h, format);
    image.fill(colour);
    return image;
}

// The colour, not premultiplied.
QRgb At(const QImage& image, int x, int y)
{
    return image.convertToFormat(QImage::Format_ARGB32).pixel(x, y);
}

// Pixel (x, y) of a 16-bit RGBA picture made up as it is read: every channel
// of every pixel its own, alpha too.
void MadeUpPixel(std::uint32_t x, std::uint32_t y, std::uint8_t* out)
{
    std::uint64_t h = (std::uint64_t(x) << 32 | y) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 32;
    std::memcpy(out, &h, 8);
}

// The icon sizes and a preview, of a picture w x h summed to a grid of
// gw x gh, read as rows; or, mirrored on its diagonal, as the tiles
// (tw x th, the page's own) of a page read by columns, each a mirrored block.
QList<QImage> SummedAs(bool mirrored, std::uint32_t w, std::uint32_t h, std::uint32_t gw, std::uint32_t gh,
                       std::uint32_t tw, std::uint32_t th)
{
    AreaAverage average;
    const QList<QSize> sizes = {QSize(256, 256), QSize(48, 48), QSize(16, 16), QSize(int(gw) / 2, int(gh) / 3)};
    Footprints x = Footprints::Of(w, gw), y = Footprints::Of(h, gh);
    if (mirrored)
        std::swap(x, y);
    if (!average.start(x, y, true, AreaAverage::Output::None, std::size_t(mirrored ? h : w) * 8))
        return {};
    for (const QSize s : sizes)
        if (!average.alsoAverageTo(mirrored ? s.transposed() : s))
            return {};
    if (!mirrored) {
        for (std::uint32_t r = 0; r < h; ++r) {
            for (std::uint32_t c = 0; c < w; ++c)
                MadeUpPixel(c, r, average.row() + std::size_t(c) * 8);
            average.addRow<pixel::Rgba64>();
        }
    } else {
        if (!average.useBlocks<pixel::Rgba64>(std::size_t(tw) * th * 8, std::min(w, tw * 8)))
            return {};
        for (std::uint32_t left = 0; left < w; left += tw)
            for (std::uint32_t top = 0; top < h; top += th) {
                const std::uint32_t wide = std::min(tw, w - left), tall = std::min(th, h - top);
                for (std::uint32_t r = 0; r < tall; ++r)
                    for (std::uint32_t c = 0; c < wide; ++c)
                        MadeUpPixel(left + c, top + r, average.row() + (std::size_t(r) * tw + c) * 8);
                average.addMirroredBlock<pixel::Rgba64>(average.row(), std::size_t(tw) * 8, top, left, tall, wide);
            }
    }
    average.finishRows();
    QList<QImage> images = average.alsoImages();
    if (mirrored)
        for (QImage& image : images)
            image = Upright(image, 5);  // the mirror on the diagonal
    return images;
}

// A picture of runs of one colour: each row the runs of `lengths` in turn,
// of the colours in turn, shifted `shift` pixels to the right every
// `every` rows (rows alike between), wrapping at the row's end.
QImage Runs(int w, int h, const QList<int>& lengths, const QList<QRgba64>& colours, int shift, int every,
            QImage::Format format)
{
    QImage image(w, h, QImage::Format_RGBA64);
    int period = 0;
    for (int l : lengths)
        period += l;
    for (int y = 0; y < h; ++y) {
        auto* line = reinterpret_cast<QRgba64*>(image.scanLine(y));
        const int offset = (y / every) * shift;
        for (int x = 0; x < w; ++x) {
            int at = ((x - offset) % period + period) % period, run = 0;
            while (at >= lengths[run])
                at -= lengths[run++];
            line[x] = colours[run % colours.size()];
        }
    }
    return image.convertToFormat(format);
}

// What the rows of `image` (in layout L) average to: the grid of gw x gh
// and 16 x 16, summed as rows, with runs of one colour, rows alike and cells
// alike summed once; or every pixel on its own (scattered: the even columns
// of a row, then its odd ones), which takes none of those short cuts.
template <class L>
QList<QImage> RowsOrPixels(const QImage& image, int gw, int gh, bool pixels, AreaAverage::Threads threads)
{
    ThreadsChosen chosen(threads);
    AreaAverage average;
    const auto w = std::uint32_t(image.width()), h = std::uint32_t(image.height());
    if (!average.start(Footprints::Of(w, std::uint32_t(gw)), Footprints::Of(h, std::uint32_t(gh)), image.hasAlphaChannel(),
                       AreaAverage::Output::Codes8, std::size_t(image.bytesPerLine())) ||
        !average.alsoAverageTo(QSize(std::min(16, gw), std::min(16, gh))))
        return {};
    if (pixels && !average.takeScattered<L>())
        return {};
    std::vector<unsigned char> spaced(std::size_t(image.bytesPerLine()));
    for (std::uint32_t y = 0; y < h; ++y) {
        const unsigned char* line = image.constScanLine(int(y));
        if (!pixels) {
            average.addRow<L>(line);
            continue;
        }
        for (std::uint32_t left = 0; left < 2 && left < w; ++left) {
            std::uint32_t count = 0;
            for (std::uint32_t x = left; x < w; x += 2, ++count)
                std::memcpy(spaced.data() + std::size_t(count) * L::kBytes, line + std::size_t(x) * L::kBytes, L::kBytes);
            average.addScattered<L>(spaced.data(), y, left, 2, count);
        }
    }
    average.finishRows();
    QList<QImage> images = average.alsoImages();
    images.prepend(average.image());
    return images;
}
}  // namespace

class TestResample : public QObject {
    Q_OBJECT
private slots:
    void srgbRoundTrip()
    {
        for (int code = 0; code < 256; ++code)
            QCOMPARE(srgb::Encode8(srgb::Linear8()[code] / srgb::kLinearUnit), code);
        QCOMPARE(srgb::Encode8(0.5), 188);
        // The encoding searches where each code begins: it must give the
        // nearest code by the transfer function everywhere, above all on
        // both sides of each code's beginning.
        auto nearest = [](double l) { return std::clamp(int(std::lround(srgb::Encode(l) * 255.0)), 0, 255); };
        for (int i = 0; i <= 1000000; ++i) {
            const double l = i / 1000000.0;
            if (srgb::Encode8(l) != nearest(l))
                QFAIL(qPrintable(QStringLiteral("light %1: %2, nearest %3").arg(l, 0, 'g', 17).arg(srgb::Encode8(l)).arg(nearest(l))));
        }
        for (int code = 1; code < 256; ++code) {
            double l = srgb::Decode((code - 0.5) / 255.0);
            for (int n = 0; n < 32; ++n)
                l = std::nextafter(l, 0.0);
            for (int n = 0; n < 64; ++n, l = std::nextafter(l, 1.0))
                if (srgb::Encode8(l) != nearest(l))
                    QFAIL(qPrintable(QStringLiteral("light %1: %2, nearest %3").arg(l, 0, 'g', 17).arg(srgb::Encode8(l)).arg(nearest(l))));
        }
        QCOMPARE(srgb::Encode8(-0.5), 0);
        QCOMPARE(srgb::Encode8(1.5), 255);
    }

    void checkerAveragesLightNotCodes_data()
    {
        QTest::addColumn<int>("format");
        QTest::newRow("RGB32") << int(QImage::Format_RGB32);
        QTest::newRow("ARGB32") << int(QImage::Format_ARGB32);
        QTest::newRow("premultiplied") << int(QImage::Format_ARGB32_Premultiplied);
        QTest::newRow("RGB888 (converted in strips)") << int(QImage::Format_RGB888);
        QTest::newRow("Grayscale8") << int(QImage::Format_Grayscale8);
        QTest::newRow("RGBA64 (read in place)") << int(QImage::Format_RGBA64);
        QTest::newRow("RGBX64 (read in place)") << int(QImage::Format_RGBX64);
        QTest::newRow("RGBA64 premultiplied") << int(QImage::Format_RGBA64_Premultiplied);
    }

    // Reduced decodes are straight 16-bit RGBA (picture.h): colour is weighted
    // by its own alpha, not taken as already premultiplied.
    void straightSixteenBitAlpha()
    {
        QImage pair(2, 1, QImage::Format_RGBA64);
        reinterpret_cast<QRgba64*>(pair.scanLine(0))[0] = QRgba64::fromRgba64(65535, 65535, 65535, 32768);
        reinterpret_cast<QRgba64*>(pair.scanLine(0))[1] = QRgba64::fromRgba64(0, 0, 0, 16384);
        const QImage out = ScalePicture(pair, 1, 1);
        // Coverage (1/2 + 1/4) / 2; light 1/2 of the covered area white, 1/4 black.
        QCOMPARE(At(out, 0, 0), qRgba(srgb::Encode8(2.0 / 3.0), srgb::Encode8(2.0 / 3.0), srgb::Encode8(2.0 / 3.0), 96));
    }
    void checkerAveragesLightNotCodes()
    {
        QFETCH(int, format);
        QImage checker(2, 2, QImage::Format_RGB32);
        checker.setPixel(0, 0, qRgb(0, 0, 0));
        checker.setPixel(1, 1, qRgb(0, 0, 0));
        checker.setPixel(1, 0, qRgb(255, 255, 255));
        checker.setPixel(0, 1, qRgb(255, 255, 255));
        const QImage out = ScalePicture(checker.convertToFormat(QImage::Format(format)), 1, 1);
        QCOMPARE(out.format(), QImage::Format_ARGB32);
        QCOMPARE(out.size(), QSize(1, 1));
        QCOMPARE(At(out, 0, 0), qRgba(188, 188, 188, 255));
    }

    void wholeEnlargementGivesBlocks()
    {
        QImage small(16, 16, QImage::Format_RGB32);
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x)
                small.setPixel(x, y, qRgb(x * 16, y * 16, (x * 7 + y * 13) & 0xFF));
        const QImage big = ScalePicture(small, 32, 32);
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 32; ++x)
                QCOMPARE(At(big, x, y), small.pixel(x / 2, y / 2));
    }

    void otherEnlargementInterpolates()
    {
        QImage pair(2, 1, QImage::Format_RGB32);
        pair.setPixel(0, 0, qRgb(0, 0, 0));
        pair.setPixel(1, 0, qRgb(255, 255, 255));
        const QImage out = ScalePicture(pair, 3, 1);
        QCOMPARE(At(out, 0, 0), qRgb(0, 0, 0));
        QCOMPARE(At(out, 2, 0), qRgb(255, 255, 255));
        QCOMPARE(At(out, 1, 0), qRgb(188, 188, 188));  // halfway in light
    }

    void shrinkWeighsExactFootprint()
    {
        // 3 -> 2: the middle pixel is split half and half between both targets.
        QImage row(3, 1, QImage::Format_RGB32);
        row.setPixel(0, 0, qRgb(255, 255, 255));
        row.setPixel(1, 0, qRgb(0, 0, 0));
        row.setPixel(2, 0, qRgb(0, 0, 0));
        const QImage out = ScalePicture(row, 2, 1);
        // Target 0: (1 * white + 0.5 * black) / 1.5 = 2/3 light.
        QCOMPARE(At(out, 0, 0), qRgb(srgb::Encode8(2.0 / 3), srgb::Encode8(2.0 / 3), srgb::Encode8(2.0 / 3)));
        QCOMPARE(At(out, 1, 0), qRgb(0, 0, 0));
    }

    void transparentPixelsAddNoColour()
    {
        // Opaque red beside fully transparent green: the average is half-covered
        // red, never a brownish mix, and not darkened by premultiplying.
        QImage pair(2, 1, QImage::Format_ARGB32);
        pair.setPixel(0, 0, qRgba(255, 0, 0, 255));
        pair.setPixel(1, 0, qRgba(0, 255, 0, 0));
        const QImage out = ScalePicture(pair, 1, 1);
        QCOMPARE(qAlpha(out.pixel(0, 0)), 128);
        QCOMPARE(qGreen(At(out, 0, 0)), 0);
        QCOMPARE(qRed(At(out, 0, 0)), 255);
    }

    void uniformStaysExact()
    {
        const QRgb colour = qRgb(12, 200, 77);
        const QImage out = ScalePicture(Filled(301, 157, colour, QImage::Format_RGB32), 32, 32);
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 32; ++x)
                QCOMPARE(At(out, x, y), colour);
    }

    void mixedDirectionsAndOddSizes()
    {
        // Shrinks one axis and enlarges the other at once.
        const QImage out = ScalePicture(Filled(1000, 3, qRgb(1, 2, 3)), 16, 16);
        QCOMPARE(out.size(), QSize(16, 16));
        QCOMPARE(At(out, 15, 15), qRgb(1, 2, 3));
        QVERIFY(ScalePicture(QImage(), 16, 16).isNull());
        QVERIFY(ScalePicture(Filled(4, 4, 0xFF000000), 0, 16).isNull());
    }

    void sameBytesEveryTime()
    {
        QImage noise(523, 311, QImage::Format_ARGB32);
        std::uint32_t seed = 12345;
        for (int y = 0; y < noise.height(); ++y)
            for (int x = 0; x < noise.width(); ++x) {
                seed = seed * 1664525u + 1013904223u;
                noise.setPixel(x, y, seed);
            }
        const QImage a = ScalePicture(noise, 32, 32);
        const QImage b = ScalePicture(noise, 32, 32);
        QCOMPARE(a, b);
    }

    // Coverage is summed in whole units: a cell covered exactly one half has
    // alpha 128, one pixel less has less than 128, however many pixels make
    // a cell.
    void exactHalfCoverage_data()
    {
        QTest::addColumn<int>("perCell");  // source pixels along each side of a cell
        QTest::addColumn<bool>("byColumns");
        QTest::addColumn<int>("opaque");  // pixels of each cell opaque, in row (or column) order
        QTest::addColumn<int>("alpha");
        for (int k : {2, 12, 24}) {
            const int half = k * k / 2;
            QTest::addRow("%d a cell, top half", k) << k << false << half << 128;
            QTest::addRow("%d a cell, left half", k) << k << true << half << 128;
            // (half - 1) / (k * k) of 255, rounded: 64, 126, 127.
            QTest::addRow("%d a cell, one pixel short", k) << k << false << half - 1 << (255 * (2 * half - 2) + k * k) / (2 * k * k);
        }
    }
    void exactHalfCoverage()
    {
        QFETCH(int, perCell);
        QFETCH(bool, byColumns);
        QFETCH(int, opaque);
        QFETCH(int, alpha);
        const int side = 16 * perCell;
        QImage picture(side, side, QImage::Format_ARGB32);
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x) {
                const int bx = x % perCell, by = y % perCell;
                const int index = byColumns ? bx * perCell + by : by * perCell + bx;
                picture.setPixel(x, y, index < opaque ? qRgba(40, 90, 200, 255) : qRgba(0, 0, 0, 0));
            }
        for (QImage::Format format : {QImage::Format_ARGB32, QImage::Format_RGBA64}) {
            const QImage out = ScalePicture(picture.convertToFormat(format), 16, 16);
            for (int y = 0; y < 16; ++y)
                for (int x = 0; x < 16; ++x) {
                    QCOMPARE(qAlpha(out.pixel(x, y)), alpha);
                    QCOMPARE(At(out, x, y) & 0xFFFFFF, qRgb(40, 90, 200) & 0xFFFFFF);
                }
        }
    }

    // A run of one colour is looked up once: neighbours that differ only in
    // blue, or only in their last byte, must not be taken for a run.
    void neighboursDifferingInOneChannel()
    {
        QImage row(64, 1, QImage::Format_RGB32);
        for (int x = 0; x < 64; ++x)
            row.setPixel(x, 0, x % 2 ? qRgb(10, 20, 230) : qRgb(10, 20, 30));
        const QImage out = ScalePicture(row, 2, 1);
        const double blue = (srgb::Decode(230 / 255.0) + srgb::Decode(30 / 255.0)) / 2;
        QCOMPARE(At(out, 1, 0), qRgb(10, 20, srgb::Encode8(blue)));

        QImage deep(64, 1, QImage::Format_RGBX64);
        auto* line = reinterpret_cast<QRgba64*>(deep.scanLine(0));
        for (int x = 0; x < 64; ++x)
            line[x] = QRgba64::fromRgba64(5000, 5000, x % 2 ? 0x8001 : 0x80FF, 65535);
        const QImage outDeep = ScalePicture(deep, 1, 1);
        const double b16 = (srgb::Decode(0x8001 / 65535.0) + srgb::Decode(0x80FF / 65535.0)) / 2;
        QCOMPARE(qBlue(outDeep.pixel(0, 0)), srgb::Encode8(b16));
    }

    // A span of one colour is summed once: a footprint whose pixels are all
    // alike but for its last one, or the last of those wholly inside it (the
    // end of the compared run), must not be taken for one colour. One channel
    // differs, in 8-bit and 16-bit rows, at whole and at fractional ratios.
    void runBrokenAtItsEnd_data()
    {
        QTest::addColumn<int>("format");
        QTest::addColumn<int>("width");    // of the row, shrunk to 8 pixels
        QTest::addColumn<bool>("inside");  // the last pixel wholly inside differs, else the footprint's last
        QTest::addColumn<QRgba64>("odd");  // that pixel; the others are kBase
        const QRgba64 blue = QRgba64::fromRgba64(0x4040, 0x8080, 0xF0F0, 0xFFFF);
        const QRgba64 clear = QRgba64::fromRgba64(0x4040, 0x8080, 0x2020, 0x0000);
        for (int width : {64, 60}) {
            for (bool inside : {true, false}) {
                const char* where = inside ? "last inside" : "footprint's last";
                QTest::addRow("RGB32 %d, %s, blue", width, where) << int(QImage::Format_RGB32) << width << inside << blue;
                QTest::addRow("ARGB32 %d, %s, alpha", width, where) << int(QImage::Format_ARGB32) << width << inside << clear;
                QTest::addRow("RGBX64 %d, %s, blue", width, where) << int(QImage::Format_RGBX64) << width << inside << blue;
                QTest::addRow("RGBA64 %d, %s, alpha", width, where) << int(QImage::Format_RGBA64) << width << inside << clear;
            }
        }
    }
    void runBrokenAtItsEnd()
    {
        QFETCH(int, format);
        QFETCH(int, width);
        QFETCH(bool, inside);
        QFETCH(QRgba64, odd);
        const QRgba64 base = QRgba64::fromRgba64(0x4040, 0x8080, 0x2020, 0xFFFF);
        constexpr int kTargets = 8;
        // Target j covers [j * width / 8, (j + 1) * width / 8): its last pixel
        // is the one that edge falls in, and the last wholly inside the one before.
        QList<QRgba64> pixels(width, base);
        for (int j = 0; j < kTargets; ++j) {
            const int last = ((j + 1) * width + kTargets - 1) / kTargets - 1;
            pixels[inside ? last - 1 : last] = odd;
        }
        QImage row(width, 1, QImage::Format_RGBA64);
        std::copy(pixels.begin(), pixels.end(), reinterpret_cast<QRgba64*>(row.scanLine(0)));
        const QImage out = ScalePicture(row.convertToFormat(QImage::Format(format)), kTargets, 1);
        QCOMPARE(out.size(), QSize(kTargets, 1));
        for (int j = 0; j < kTargets; ++j) {
            // The exact average: each pixel by its part inside, colour by alpha.
            const double lo = double(j) * width / kTargets, hi = double(j + 1) * width / kTargets;
            double light[3] = {0, 0, 0}, cover = 0;
            for (int x = int(lo); x < width && x < hi; ++x) {
                const double part = std::min<double>(x + 1, hi) - std::max<double>(x, lo);
                const double a = part * pixels[x].alpha() / 65535.0;
                light[0] += a * srgb::Decode(pixels[x].red() / 65535.0);
                light[1] += a * srgb::Decode(pixels[x].green() / 65535.0);
                light[2] += a * srgb::Decode(pixels[x].blue() / 65535.0);
                cover += a;
            }
            const double span = hi - lo;
            const QRgb expected = qRgba(srgb::Encode8(light[0] / cover), srgb::Encode8(light[1] / cover),
                                        srgb::Encode8(light[2] / cover), qRound(255 * cover / span));
            QCOMPARE(At(out, j, 0), expected);
        }
    }

    // A cell whose pixels are those of the row before is not summed again,
    // and the cells after it are summed in full: here the next cell is of one
    // colour, which differs from the row's first pixel in one bit (the key a
    // row's first colour lookup starts from).
    void cellAlikeFromRowToRow()
    {
        const QRgb a = qRgb(0x40, 0x80, 0x20), b = qRgb(0x40, 0x80, 0x21), c = qRgb(0xF0, 0x10, 0x90);
        QImage image(6, 2, QImage::Format_RGB32);
        for (int x = 0; x < 6; ++x) {
            image.setPixel(x, 0, x < 3 ? a : c);
            image.setPixel(x, 1, x < 3 ? a : b);
        }
        const QImage out = ScalePicture(image, 2, 1);
        auto mean = [](int p, int q) { return srgb::Encode8((srgb::Decode(p / 255.0) + srgb::Decode(q / 255.0)) / 2); };
        QCOMPARE(At(out, 0, 0), a);
        QCOMPARE(At(out, 1, 0), qRgb(mean(qRed(b), qRed(c)), mean(qGreen(b), qGreen(c)), mean(qBlue(b), qBlue(c))));
    }

    // A picture summed as mirrored blocks (a TIFF page read by columns)
    // gives, mirrored back, exactly what its rows give: with sums in 64 bits,
    // and in 128 (16-bit alpha over cells of more than 2^24 units: 4099 is
    // prime), in one band of tiles or several, on one thread and on two.
    void mirroredBlocksGiveWhatRowsGive_data()
    {
        QTest::addColumn<QList<int>>("shape");  // w, h, grid w, grid h, tile w, tile h
        QTest::newRow("64-bit sums, tiles as tall as the page") << QList<int>{1500, 1100, 768, 768, 16, 1104};
        QTest::newRow("64-bit sums, two bands, tiles past both edges") << QList<int>{1030, 901, 515, 300, 24, 464};
        QTest::newRow("128-bit sums") << QList<int>{4099, 4099, 768, 768, 16, 4112};
    }
    void mirroredBlocksGiveWhatRowsGive()
    {
        QFETCH(QList<int>, shape);
        const auto at = [&](int i) { return std::uint32_t(shape[i]); };
        const QList<QImage> rows = SummedAs(false, at(0), at(1), at(2), at(3), at(4), at(5));
        QCOMPARE(rows.size(), 4);
        for (const AreaAverage::Threads threads : {AreaAverage::Threads::One, AreaAverage::Threads::Two}) {
            ThreadsChosen chosen(threads);
            QCOMPARE(SummedAs(true, at(0), at(1), at(2), at(3), at(4), at(5)), rows);
        }
    }

    // Runs of one colour are summed once (a cell all of one colour, cells of
    // one colour in a row, rows like the row before, cells like those above
    // them): the same sums as every pixel on its own, bit for bit, on one
    // thread and on two. Runs that cross cells' edges at whole and at
    // fractional ratios, runs at a row's ends, transparent runs whose colour
    // bytes differ (alike in light, not in bytes) beside opaque ones, runs
    // one pixel long, and runs that differ in one byte of one channel, in 8
    // and 16 bits, with and without alpha.
    void runsGiveWhatPixelsGive_data()
    {
        QTest::addColumn<int>("format");
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<int>("gridWidth");
        QTest::addColumn<int>("gridHeight");
        QTest::addColumn<QList<int>>("lengths");
        QTest::addColumn<QList<QRgba64>>("colours");
        QTest::addColumn<int>("shift");  // pixels to the right ...
        QTest::addColumn<int>("every");  // ... every so many rows
        const QRgba64 red = QRgba64::fromRgba64(0xC8C8, 0x1010, 0x2E2E, 0xFFFF);
        const QRgba64 blue = QRgba64::fromRgba64(0x0000, 0x5252, 0x9393, 0xFFFF);
        const QRgba64 nearRed = QRgba64::fromRgba64(0xC8C8, 0x1010, 0x2E2F, 0xFFFF);  // one byte of blue in 16 bits
        const QRgba64 nearRed8 = QRgba64::fromRgba64(0xC8C8, 0x1010, 0x2F2F, 0xFFFF);  // one code of blue in 8 bits
        const QRgba64 clear = QRgba64::fromRgba64(0x1234, 0x5678, 0x9ABC, 0x0000);
        const QRgba64 otherClear = QRgba64::fromRgba64(0xFFFF, 0x0000, 0x0000, 0x0000);
        const QRgba64 half = QRgba64::fromRgba64(0x2020, 0xF0F0, 0x4040, 0x8080);
        struct Layout {
            const char* name;
            QImage::Format format;
            bool alpha;
        };
        const Layout layouts[] = {{"RGB888", QImage::Format_RGB888, false},
                                  {"RGB32", QImage::Format_RGB32, false},
                                  {"ARGB32", QImage::Format_ARGB32, true},
                                  {"RGBX64", QImage::Format_RGBX64, false},
                                  {"RGBA64", QImage::Format_RGBA64, true}};
        for (const Layout& l : layouts) {
            const QRgba64 near = l.format == QImage::Format_RGBX64 || l.format == QImage::Format_RGBA64 ? nearRed : nearRed8;
            auto row = [&](const char* what, int w, int h, int gw, int gh, QList<int> lengths, QList<QRgba64> colours,
                           int shift, int every) {
                QTest::addRow("%s, %s", l.name, what)
                    << int(l.format) << w << h << gw << gh << lengths << colours << shift << every;
            };
            row("runs across cells' edges, whole ratio", 640, 40, 64, 8, {25, 15}, {red, blue}, 0, 1);
            row("runs across cells' edges, fractional", 613, 37, 37, 5, {23, 41, 7}, {red, blue, red}, 3, 4);
            row("a run to the row's end and from its start", 600, 12, 7, 3, {550, 50}, {blue, red}, 0, 1);
            row("runs of one pixel", 257, 9, 16, 3, {1, 1, 2}, {red, blue}, 1, 1);
            row("runs a byte apart", 500, 20, 50, 4, {30, 30}, {red, near}, 7, 3);
            if (l.alpha) {
                row("transparent runs beside opaque", 640, 24, 48, 8, {40, 13, 40}, {clear, red, otherClear}, 5, 2);
                row("transparent and half-transparent", 613, 30, 29, 7, {19, 31}, {otherClear, half}, 11, 5);
            }
        }
    }
    void runsGiveWhatPixelsGive()
    {
        QFETCH(int, format);
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(int, gridWidth);
        QFETCH(int, gridHeight);
        QFETCH(QList<int>, lengths);
        QFETCH(QList<QRgba64>, colours);
        QFETCH(int, shift);
        QFETCH(int, every);
        const QImage image = Runs(width, height, lengths, colours, shift, every, QImage::Format(format));
        auto sum = [&](bool pixels, AreaAverage::Threads threads) {
            switch (image.format()) {
            case QImage::Format_RGB888: return RowsOrPixels<pixel::Rgb8>(image, gridWidth, gridHeight, pixels, threads);
            case QImage::Format_RGB32: return RowsOrPixels<pixel::Rgb32>(image, gridWidth, gridHeight, pixels, threads);
            case QImage::Format_ARGB32: return RowsOrPixels<pixel::Argb32>(image, gridWidth, gridHeight, pixels, threads);
            case QImage::Format_RGBX64: return RowsOrPixels<pixel::Rgbx64>(image, gridWidth, gridHeight, pixels, threads);
            default: return RowsOrPixels<pixel::Rgba64>(image, gridWidth, gridHeight, pixels, threads);
            }
        };
        const QList<QImage> pixels = sum(true, AreaAverage::Threads::One);
        QCOMPARE(pixels.size(), 2);
        QVERIFY(!pixels[0].isNull());
        QCOMPARE(sum(false, AreaAverage::Threads::One), pixels);
        QCOMPARE(sum(false, AreaAverage::Threads::Two), pixels);
    }

    // A row equal to the one before is not summed again; the comparison must
    // take in the whole row, to its last byte.
    void rowsEqualOnTheLeftOnly()
    {
        QImage deep(64, 64, QImage::Format_RGBX64);
        for (int y = 0; y < 64; ++y) {
            auto* line = reinterpret_cast<QRgba64*>(deep.scanLine(y));
            for (int x = 0; x < 64; ++x) {
                const quint16 v = x < 63 ? 0x8000 : (y % 2 ? 0xFFFF : 0);
                line[x] = QRgba64::fromRgba64(v, v, v, 65535);
            }
        }
        const QImage out = ScalePicture(deep, 1, 1);
        const double light = (63 * srgb::Decode(0x8000 / 65535.0) + 0.5) / 64;
        QCOMPARE(qRed(out.pixel(0, 0)), srgb::Encode8(light));
    }
};

QTEST_MAIN(TestResample)
#include "test_resample.moc"
