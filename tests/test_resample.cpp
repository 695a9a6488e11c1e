// The scaling filter: linear-light exact area averages, blocks for whole
// enlargements, premultiplied alpha, and the same bytes every time.
#include "ui/area_average.h"
#include "ui/resample.h"

#include <QTest>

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
}  // namespace

class TestResample : public QObject {
    Q_OBJECT
private slots:
    void srgbRoundTrip()
    {
        for (int code = 0; code < 256; ++code)
            QCOMPARE(srgb::Encode8(srgb::Linear8()[code] / srgb::kLinearUnit), code);
        QCOMPARE(srgb::Encode8(0.5), 188);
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
};

QTEST_MAIN(TestResample)
#include "test_resample.moc"
