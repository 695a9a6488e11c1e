// The canvas: persistent drawing, capture layout, rectangles, background picture.
#include "tests/support/test_app.h"
#include "ui/canvas.h"

#include <QTest>
#include <QtEndian>

namespace {
// The last 3*w*h bytes of a capture: the pixel array.
QByteArray PixelArray(const QByteArray& bmp, int w, int h)
{
    // Rows of a 24-bit BMP are padded to a multiple of four bytes. The widths used here, 16 and
    // 32, give 48 and 96 bytes a row, so 3*w*h is the whole array; a width of 18 would need 56
    // bytes a row, not 54.
    return bmp.right(3 * w * h);
}
}  // namespace

// QTest runs the private slots as tests, and a slot ending in _data fills the table for its
// namesake. Each test builds its own host and canvas, the host first so that it outlives the
// canvas.
class TestCanvas : public QObject {
    Q_OBJECT
private slots:
    void captureEndsWithBottomUpBlueGreenRedPixels_data()
    {
        QTest::addColumn<int>("n");
        QTest::newRow("16") << 16;
        QTest::newRow("32") << 32;
    }
    void captureEndsWithBottomUpBlueGreenRedPixels()
    {
        QFETCH(int, n);
        QWidget host;
        Canvas canvas(&host, "c", {0, 0}, {n, n});
        QImage picture(n, n, QImage::Format_RGB32);
        // The three channels follow different formulas, so swapped channels or flipped rows show
        // up. For n = 32 the values stay within a byte: red reaches 217, green 155, and blue falls
        // no lower than 138.
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x)
                picture.setPixel(x, y, qRgb(x * 7, y * 5, 200 - x - y));
        Picture pic;
        pic.image = picture;
        canvas.drawPicture(pic, 0, 0, n, n);
        const QByteArray bmp = canvas.capture();
        QCOMPARE(bmp.left(2), QByteArray("BM"));
        QCOMPARE(qFromLittleEndian<quint16>(bmp.constData() + 28), quint16(24));        // biBitCount
        QCOMPARE(qFromLittleEndian<qint32>(bmp.constData() + 22), qint32(n));           // bottom-up
        // The header's pixel offset must leave exactly 3*n*n bytes, so nothing may follow the
        // array.
        QCOMPARE(qFromLittleEndian<quint32>(bmp.constData() + 10), quint32(bmp.size() - 3 * n * n));
        const QByteArray pixels = PixelArray(bmp, n, n);
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x) {
                // The bottom row is stored first. For n = 16, pixel (3, 4) lies in stored row 11,
                // at byte 3 * (16 * 11 + 3) = 537.
                const int o = 3 * (n * (n - 1 - y) + x);
                QCOMPARE(quint8(pixels[o]), quint8(200 - x - y));
                QCOMPARE(quint8(pixels[o + 1]), quint8(y * 5));
                QCOMPARE(quint8(pixels[o + 2]), quint8(x * 7));
            }
    }

    void drawingSurvivesHiding()
    {
        QWidget host;
        host.show();
        Canvas canvas(&host, "c", {0, 0}, {16, 16});
        canvas.show();
        canvas.hide();
        // Drawn while the canvas is hidden; the show and hide that follow must not lose it.
        canvas.setPixel(3, 4, Rgb(1, 2, 3));
        canvas.show();
        canvas.hide();
        QCOMPARE(canvas.image().pixelColor(3, 4), QColor(1, 2, 3));
        const QByteArray pixels = PixelArray(canvas.capture(), 16, 16);
        const int o = 3 * (16 * (15 - 4) + 3);
        QCOMPARE(pixels.mid(o, 3), QByteArray("\x03\x02\x01", 3));
    }

    void rectangleExcludesRightAndBottom()
    {
        QWidget host;
        // The last argument is a one-pixel border, taken from both sides: 20 - 2 = 18.
        Canvas canvas(&host, "c", {0, 0}, {20, 20}, 1);
        QCOMPARE(canvas.drawingSize(), QSize(18, 18));
        canvas.setBackColour(Rgb(0, 0, 0));
        canvas.setFillColour(Rgb(255, 0, 0));
        canvas.setOutlinePen(QPen(QColor(0, 255, 0), 1));
        canvas.drawRect(2, 3, 7, 9);  // 5 x 6 pixels: x 2..6, y 3..8
        const QImage& img = canvas.image();
        QCOMPARE(img.pixelColor(2, 3), QColor(0, 255, 0));   // outline
        QCOMPARE(img.pixelColor(6, 8), QColor(0, 255, 0));   // outline on the last pixel inside
        QCOMPARE(img.pixelColor(4, 5), QColor(255, 0, 0));   // fill
        QCOMPARE(img.pixelColor(7, 5), QColor(0, 0, 0));     // right bound excluded
        QCOMPARE(img.pixelColor(4, 9), QColor(0, 0, 0));     // bottom bound excluded
    }

    void backgroundPictureRestartsTheDrawing()
    {
        QWidget host;
        Canvas canvas(&host, "c", {0, 0}, {8, 8});
        canvas.setBackColour(Rgb(10, 20, 30));
        // This pixel must vanish when the picture is set, as the check of (0, 0) for red shows.
        canvas.setPixel(0, 0, Rgb(255, 255, 255));
        QImage red(4, 4, QImage::Format_RGB32);
        red.fill(Qt::red);
        const QByteArray png = Encode(red, "PNG");
        canvas.setBackgroundPicture(png);
        QCOMPARE(canvas.backgroundPicture(), png);
        QCOMPARE(canvas.image().pixelColor(0, 0), QColor(Qt::red));   // own size, top-left
        // Outside the 4 x 4 picture the back colour shows.
        QCOMPARE(canvas.image().pixelColor(5, 5), QColor(10, 20, 30));
        canvas.setPixel(1, 1, Rgb(0, 0, 255));
        canvas.clear();  // clearing keeps the background picture
        QCOMPARE(canvas.image().pixelColor(1, 1), QColor(Qt::red));
        canvas.setBackgroundPicture({});
        QVERIFY(canvas.backgroundPicture().isEmpty());
        QCOMPARE(canvas.image().pixelColor(1, 1), QColor(10, 20, 30));
    }

    void undecodableBytesDrawNothing()
    {
        QWidget host;
        Canvas canvas(&host, "c", {0, 0}, {8, 8});
        canvas.setBackColour(Rgb(10, 20, 30));
        // A copy, not a reference, so later drawing on the canvas cannot change what it is
        // compared with.
        const QImage before = canvas.image();
        canvas.setBackgroundPicture("not a picture at all");
        QVERIFY(canvas.backgroundDecoded().isNull());
        QVERIFY(!canvas.backgroundDecoded().error.isEmpty());
        // Drawing a picture that failed to decode must leave every pixel as it was.
        canvas.drawPicture(canvas.backgroundDecoded(), 0, 0, 8, 8);
        QCOMPARE(canvas.image(), before);
    }

    void fittedPreviewKeepsAspectAndCentres()
    {
        QWidget host;
        Canvas canvas(&host, "c", {0, 0}, {84, 84});
        canvas.setBackColour(Rgb(0, 0, 0));
        canvas.setBackgroundPlacement(Canvas::Placement::FitCentred);
        QImage wide(200, 100, QImage::Format_RGB32);
        wide.fill(Qt::white);
        // The scale is 84 / 200 = 0.42, so the picture covers 84 x 42 pixels, rows 21 to 62, with
        // a band of 21 rows above and below.
        canvas.setBackgroundPicture(Encode(wide, "PNG"));
        QCOMPARE(canvas.image().pixelColor(42, 42), QColor(Qt::white));
        QCOMPARE(canvas.image().pixelColor(42, 5), QColor(Qt::black));   // band above
        QCOMPARE(canvas.image().pixelColor(42, 78), QColor(Qt::black));  // band below
        QCOMPARE(canvas.image().pixelColor(0, 42), QColor(Qt::white));
    }

    void mouseEventsArriveInDrawingAreaPixels()
    {
        QWidget host;
        host.resize(300, 300);
        host.show();
        // The border of 1 leaves a drawing area of 256 x 256, so widget point (1, 1) is reported
        // as (0, 0) and (256, 256) as (255, 255).
        Canvas canvas(&host, "c", {6, 6}, {258, 258}, 1);
        canvas.show();
        QList<QPoint> pressed, moved, released;
        connect(&canvas, &Canvas::leftPressed, this, [&](int x, int y) { pressed << QPoint(x, y); });
        connect(&canvas, &Canvas::mouseMoved, this, [&](int x, int y) { moved << QPoint(x, y); });
        connect(&canvas, &Canvas::leftReleased, this, [&](int x, int y) { released << QPoint(x, y); });
        QTest::mousePress(&canvas, Qt::LeftButton, {}, QPoint(1, 1));
        QTest::mouseMove(&canvas, QPoint(100, 51));
        QTest::mouseRelease(&canvas, Qt::LeftButton, {}, QPoint(256, 256));
        QCOMPARE(pressed, QList<QPoint>{QPoint(0, 0)});
        // Only membership is checked, so additional move events do not fail the test.
        QVERIFY(moved.contains(QPoint(99, 50)));
        QCOMPARE(released, QList<QPoint>{QPoint(255, 255)});
    }
};

// Supplies main() with the application object that must exist before a widget is built.
QTEST_MAIN(TestCanvas)
#include "test_canvas.moc"
