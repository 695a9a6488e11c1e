// The SVG and WebP readers: drawings against their exact linear-light
// averages (librsvg rendering them far finer, summed here), a drawing that
// refers to files beside it, WebP pictures against dwebp's decode of them,
// recognition by the bytes, and files built to cost far more than their
// bytes, bounded through the decode's counters.
//
// GLib's headers first: they name struct members `signals`, a keyword of Qt's.
#include <cairo.h>
#include <librsvg/rsvg.h>
#include <zlib.h>

#include "picture/decode_control.h"
#include "picture/picture.h"
#include "picture/svg_reader.h"
#include "tests/support/image_compare.h"
#include "tests/support/cancel_check.h"
#include "tests/support/threads_chosen.h"
#include "tests/support/process_memory.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <malloc.h>

#include <array>
#include <cmath>
#include <memory>
#include <vector>

namespace {

double Linear(double coded)
{
    return coded <= 0.04045 ? coded / 12.92 : std::pow((coded + 0.055) / 1.055, 2.4);
}
int Coded8(double linear)
{
    linear = std::clamp(linear, 0.0, 1.0);
    const double coded = linear <= 0.0031308 ? linear * 12.92 : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
    return int(std::lround(coded * 255));
}

// The exact area average of a drawing stretched to kGridSide x kGridSide (as
// icons are), from librsvg's render of it at `side` pixels along its longer
// side, a multiple of kGridSide (side / kGridSide render pixels a side for
// each grid pixel there: at kSvgRenderSide, 33 for each pixel of a 256 icon,
// 528 for a 16 one), and in its own proportions along the other: there the
// grid's pixels cut render pixels, each counted for its part, and the part
// of the last render row or column past the drawing counts nothing. Each
// render pixel's colour is taken back from premultiplied to straight and to
// linear light without rounding, and weighted by its alpha; sums in doubles.
// Drawn in tiles of `tile` pixels: cairo hands pixman a gradient's matrix in
// 16.16 fixed point, true only at the middle of what it draws, and a
// gradient in a shape's own units has entries of one over its width in
// pixels, so that across a whole render it moves by up to 3 %; a tile of 128
// keeps that within a twentieth of a percent (the reader's of 256, a tenth).
// A drawing with layers is drawn in one piece (librsvg's layer surfaces are
// the whole render's in every piece), and should have no such gradient.
struct Reference {
    double drawingW = 0, drawingH = 0;
    std::vector<std::array<double, 4>> cells;  // linear colour x alpha, alpha; averaged

    // The n x n average (n divides kGridSide), as 8-bit straight ARGB.
    QImage average(int n) const
    {
        QImage out(n, n, QImage::Format_ARGB32);
        const int k = kGridSide / n;
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x) {
                std::array<double, 4> s{};
                for (int gy = y * k; gy < (y + 1) * k; ++gy)
                    for (int gx = x * k; gx < (x + 1) * k; ++gx)
                        for (int c = 0; c < 4; ++c)
                            s[c] += cells[std::size_t(gy) * kGridSide + gx][c];
                const int a = int(std::lround(s[3] / (k * k) * 255));
                out.setPixel(x, y, a == 0 ? 0 : qRgba(Coded8(s[0] / s[3]), Coded8(s[1] / s[3]), Coded8(s[2] / s[3]), a));
            }
        return out;
    }
};

// Render pixel p's parts in the grid's pixels along a side where the drawing
// is `extent` render pixels long: `part` of it in grid pixel `cell`, `next`
// of it in the one after.
struct Split {
    int cell = 0;
    double part = 0, next = 0;
};
std::vector<Split> SplitsOf(int pixels, double extent)
{
    const double grid = extent / kGridSide;
    std::vector<Split> splits(static_cast<std::size_t>(pixels));
    for (int p = 0; p < pixels; ++p) {
        const double lo = p, hi = std::min(p + 1.0, extent);
        if (hi <= lo)
            continue;
        Split& s = splits[std::size_t(p)];
        s.cell = std::min(kGridSide - 1, int(lo / grid));
        const double edge = (s.cell + 1) * grid;
        s.part = (std::min(hi, edge) - lo) / grid;
        s.next = s.cell + 1 < kGridSide && hi > edge ? (hi - edge) / grid : 0;
    }
    return splits;
}

Reference RenderReference(const QByteArray& svg, int side = kSvgRenderSide, int tile = 128)
{
    Reference ref;
    RsvgHandle* handle = rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg.constData()), gsize(svg.size()), nullptr);
    if (!handle)
        return ref;
    double w = 0, h = 0;
    if (!rsvg_handle_get_intrinsic_size_in_pixels(handle, &w, &h)) {
        gboolean hw, hh, hv;
        RsvgLength lw, lh;
        RsvgRectangle vb;
        rsvg_handle_get_intrinsic_dimensions(handle, &hw, &lw, &hh, &lh, &hv, &vb);
        w = vb.width, h = vb.height;
    }
    if (!(w > 0 && h > 0) || side % kGridSide) {
        g_object_unref(handle);
        return ref;
    }
    ref.drawingW = w, ref.drawingH = h;
    // The drawing in its own proportions.
    const RsvgRectangle viewport{0, 0, w >= h ? double(side) : side * w / h, h > w ? double(side) : side * h / w};
    const int renderW = int(std::ceil(viewport.width)), renderH = int(std::ceil(viewport.height));
    const std::vector<Split> across = SplitsOf(renderW, viewport.width), down = SplitsOf(renderH, viewport.height);
    ref.cells.assign(std::size_t(kGridSide) * kGridSide, {});
    // Premultiplied code p of alpha a: its straight colour in linear light,
    // times its alpha.
    static const std::vector<double> table = [] {
        std::vector<double> t(256 * 256, 0.0);
        for (int a = 1; a < 256; ++a)
            for (int p = 0; p <= a; ++p)
                t[std::size_t(a) * 256 + p] = Linear(double(p) / a) * a / 255.0;
        return t;
    }();
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, std::min(tile, renderW), std::min(tile, renderH));
    for (int top = 0; top < renderH; top += tile)
        for (int left = 0; left < renderW; left += tile) {
            cairo_t* cr = cairo_create(surface);
            cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
            cairo_paint(cr);
            cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
            cairo_translate(cr, -left, -top);
            rsvg_handle_render_document(handle, cr, &viewport, nullptr);
            cairo_destroy(cr);
            cairo_surface_flush(surface);
            const unsigned char* data = cairo_image_surface_get_data(surface);
            const int stride = cairo_image_surface_get_stride(surface);
            for (int r = 0; r < tile && top + r < renderH; ++r) {
                const auto* line = reinterpret_cast<const quint32*>(data + std::size_t(r) * stride);
                const Split& dy = down[std::size_t(top + r)];
                auto* row = ref.cells.data() + std::size_t(dy.cell) * kGridSide;
                for (int x = 0; x < tile && left + x < renderW; ++x) {
                    const quint32 v = line[x];
                    const unsigned a = v >> 24;
                    if (a == 0)
                        continue;
                    const double c[4] = {table[a * 256 + ((v >> 16) & 0xFF)], table[a * 256 + ((v >> 8) & 0xFF)],
                                         table[a * 256 + (v & 0xFF)], a / 255.0};
                    const Split& dx = across[std::size_t(left + x)];
                    for (int k = 0; k < 4; ++k) {
                        row[dx.cell][k] += c[k] * dx.part * dy.part;
                        if (dx.next > 0)
                            row[dx.cell + 1][k] += c[k] * dx.next * dy.part;
                        if (dy.next > 0) {
                            row[kGridSide + dx.cell][k] += c[k] * dx.part * dy.next;
                            if (dx.next > 0)
                                row[kGridSide + dx.cell + 1][k] += c[k] * dx.next * dy.next;
                        }
                    }
                }
            }
        }
    cairo_surface_destroy(surface);
    g_object_unref(handle);
    return ref;
}

QByteArray Gzip(const QByteArray& bytes)
{
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
    QByteArray out(qsizetype(deflateBound(&z, uLong(bytes.size()))) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.constData()));
    z.avail_in = uInt(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FINISH);
    out.resize(qsizetype(z.total_out));
    deflateEnd(&z);
    return out;
}

QByteArray Svg(const char* size, const char* body)
{
    return QByteArray("<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" ") + size +
           ">" + body + "</svg>";
}

// A picture drawn here: gradients, fine noise and, with alpha, a soft ramp
// of transparency and a transparent hole.
QImage Drawn(int w, int h, bool alpha, quint32 seed)
{
    QImage image(w, h, QImage::Format_ARGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            seed = seed * 1664525u + 1013904223u;
            const int n = int(seed >> 28) - 8;
            int a = 255;
            if (alpha)
                a = (x - w / 2) * (x - w / 2) + (y - h / 2) * (y - h / 2) < w * h / 16 ? 0 : std::clamp(x * 255 / w + 20, 0, 255);
            image.setPixel(x, y, qRgba(std::clamp(x * 255 / w + n, 0, 255), std::clamp(y * 255 / h + n, 0, 255),
                                       std::clamp(200 - x * 100 / w + n, 0, 255), a));
        }
    return image;
}

bool Run(const QString& program, const QStringList& arguments)
{
    QProcess p;
    p.start(program, arguments);
    return p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

QByteArray Read(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A PAM file (dwebp -pam): RGBA rows after a text header.
QImage ReadPam(const QByteArray& pam)
{
    const qsizetype end = pam.indexOf("ENDHDR\n");
    if (end < 0)
        return {};
    int w = 0, h = 0;
    for (const QByteArray& line : pam.left(end).split('\n')) {
        if (line.startsWith("WIDTH "))
            w = line.mid(6).toInt();
        if (line.startsWith("HEIGHT "))
            h = line.mid(7).toInt();
    }
    const auto* p = reinterpret_cast<const uchar*>(pam.constData() + end + 7);
    if (w <= 0 || h <= 0 || pam.size() - end - 7 < qsizetype(w) * h * 4)
        return {};
    QImage image(w, h, QImage::Format_ARGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x, p += 4)
            image.setPixel(x, y, qRgba(p[0], p[1], p[2], p[3]));
    return image;
}

QByteArray Le32(quint32 v)
{
    QByteArray b;
    for (int i = 0; i < 4; ++i)
        b.append(char(v >> (8 * i)));
    return b;
}

QByteArray Riff(const QByteArray& chunks) { return "RIFF" + Le32(quint32(4 + chunks.size())) + "WEBP" + chunks; }
QByteArray Chunk(const char* tag, QByteArray payload)
{
    const quint32 size = quint32(payload.size());
    if (payload.size() % 2)
        payload.append('\0');
    return QByteArray(tag, 4) + Le32(size) + payload;
}

}  // namespace

class TestSvgWebp : public QObject {
    Q_OBJECT
private slots:
    void drawingsAgainstTheirAverage_data();
    void drawingsAgainstTheirAverage();
    void externalReferencesNotRead();
    void textDrawn();
    void recognisedByBytes_data();
    void recognisedByBytes();
    void webpAgainstDwebp_data();
    void webpAgainstDwebp();
    void webpBesideTheDecoder();
    void builtToCostMore_data();
    void builtToCostMore();
    void damagedBesideTheDecoder();
    void damagedOrCancelled_data();
    void damagedOrCancelled();
    void cancelledWhileDrawing();
};

// Every icon size within a code of the reference; a few drawings, each with
// what makes a render differ from the average: lines thinner than a pixel,
// a blurred edge, a transparent ground, a style sheet, gradients (one in a
// shape's own units across a drawing wider than tall, whose ends cairo would
// move by a few codes across a whole render's width, and librsvg would
// draw a little narrower than the render in a render of rounded sides),
// curves with holes (as text turned to paths is), a drawing sized by its
// viewBox alone, and one compressed. And drawings with layers (group opacity,
// a filter, a mask of thin lines), which librsvg draws premultiplied on
// surfaces of their own: their colour read as straight would be tens of
// codes off wherever a layer is translucent.
void TestSvgWebp::drawingsAgainstTheirAverage_data()
{
    QTest::addColumn<QByteArray>("svg");
    QTest::addColumn<bool>("gzip");
    QTest::addColumn<bool>("layers");  // rendered at kLayeredRenderSide, its references in one piece
    QTest::newRow("thin lines, styled, on white")
        << Svg("width=\"48\" height=\"48\"",
               "<style>.ink{stroke:#102040;stroke-width:0.15} #bar{fill:#e03020}</style>"
               "<rect width=\"48\" height=\"48\" fill=\"#fff\"/>"
               "<path class=\"ink\" d=\"M1 3.3H47M1 7.7H47M3.2 1V47M9.9 1V47M2 46L46 2.5\"/>"
               "<rect id=\"bar\" x=\"20.3\" y=\"12.6\" width=\"0.4\" height=\"30\"/>"
               "<circle cx=\"30\" cy=\"30\" r=\"11.1\" fill=\"none\" stroke=\"#000\" stroke-width=\"0.3\"/>")
        << false << false;
    QTest::newRow("soft edge on a transparent ground")
        << Svg("width=\"64\" height=\"64\"",
               "<radialGradient id=\"s\"><stop offset=\"0.6\" stop-color=\"#2a7fff\"/>"
               "<stop offset=\"1\" stop-color=\"#2a7fff\" stop-opacity=\"0\"/></radialGradient>"
               "<circle cx=\"32\" cy=\"32\" r=\"24\" fill=\"url(#s)\"/>"
               "<rect x=\"8.5\" y=\"40.25\" width=\"30\" height=\"13\" fill=\"#ffcc00\" fill-opacity=\"0.6\"/>")
        << false << false;
    QTest::newRow("gradients and curves with holes, viewBox only, 11:10")
        << Svg("viewBox=\"0 0 330 300\"",
               "<defs><linearGradient id=\"g\" x2=\"1\" y2=\"1\"><stop offset=\"0\" stop-color=\"#ff0080\"/>"
               "<stop offset=\"1\" stop-color=\"#00ffa0\" stop-opacity=\"0.3\"/></linearGradient>"
               "<radialGradient id=\"r\"><stop offset=\"0\" stop-color=\"#fff\"/><stop offset=\"1\" stop-color=\"#003\"/>"
               "</radialGradient></defs>"
               "<rect x=\"10\" y=\"10\" width=\"280\" height=\"180\" rx=\"30\" fill=\"url(#g)\"/>"
               "<path fill-rule=\"evenodd\" fill=\"url(#r)\" d=\"M60 40h70c40 0 40 50 5 55c40 5 40 65-5 65H60z"
               "M80 58v30h45c20 0 20-30 0-30zM80 105v37h50c25 0 25-37 0-37z\"/>"
               "<path d=\"M180 160c0-90 30-120 60-120s30 60-20 60\" fill=\"none\" stroke=\"#222\" stroke-width=\"7\"/>")
        << false << false;
    QTest::newRow("a horizontal gradient to opacity 0.3 in a rounded rectangle, 300 x 120")
        << Svg("width=\"300\" height=\"120\"",
               "<linearGradient id=\"g\"><stop offset=\"0\" stop-color=\"#1d5fbf\"/>"
               "<stop offset=\"1\" stop-color=\"#1d5fbf\" stop-opacity=\"0.3\"/></linearGradient>"
               "<rect x=\"10\" y=\"10\" width=\"280\" height=\"100\" rx=\"24\" fill=\"url(#g)\"/>")
        << false << false;
    QTest::newRow("compressed (svgz)")
        << Svg("width=\"32\" height=\"32\"",
               "<rect x=\"2.3\" y=\"2.3\" width=\"27.4\" height=\"27.4\" rx=\"6\" fill=\"#3050c0\" fill-opacity=\"0.8\"/>"
               "<path d=\"M8 16l6 6 10-12\" fill=\"none\" stroke=\"#fff\" stroke-width=\"2.6\"/>")
        << true << false;
    QTest::newRow("group opacity over a transparent ground")
        << Svg("width=\"64\" height=\"64\"",
               "<rect x=\"4\" y=\"4\" width=\"40\" height=\"40\" fill=\"#e04010\"/>"
               "<g opacity=\"0.45\"><rect x=\"20.5\" y=\"20.5\" width=\"38\" height=\"38\" fill=\"#10a0e0\"/>"
               "<circle cx=\"40\" cy=\"40\" r=\"12.3\" fill=\"#ffe020\"/></g>")
        << false << true;
    QTest::newRow("a blurred shape (filter)")
        << Svg("width=\"64\" height=\"64\"",
               "<filter id=\"b\" x=\"-0.5\" y=\"-0.5\" width=\"2\" height=\"2\"><feGaussianBlur stdDeviation=\"3\"/></filter>"
               "<rect x=\"14\" y=\"18\" width=\"30\" height=\"22\" fill=\"#2040c0\" filter=\"url(#b)\"/>"
               "<circle cx=\"44\" cy=\"40\" r=\"9\" fill=\"#c02020\"/>")
        << false << true;
    QTest::newRow("a mask of thin lines")
        << Svg("width=\"64\" height=\"64\"",
               "<mask id=\"m\"><g stroke=\"#fff\" stroke-width=\"0.12\" fill=\"none\"><path d=\"M0 3.3H64M0 9.1H64M0 17.7H64"
               "M0 23.2H64M0 31.9H64M0 38.4H64M0 45.5H64M0 53.3H64M0 60.6H64M5.5 0V64M17.3 0V64M29.9 0V64M41.1 0V64"
               "M53.7 0V64\"/><circle cx=\"32\" cy=\"32\" r=\"21.3\"/></g></mask>"
               "<rect width=\"64\" height=\"64\" fill=\"#c03020\" mask=\"url(#m)\"/>")
        << false << true;
}

void TestSvgWebp::drawingsAgainstTheirAverage()
{
    QFETCH(QByteArray, svg);
    QFETCH(bool, gzip);
    QFETCH(bool, layers);
    const Picture picture = DecodePicture(gzip ? Gzip(svg) : svg);
    QVERIFY2(!picture.isNull(), qPrintable(picture.error));
    QCOMPARE(picture.format, QByteArray("svg"));
    const int side = layers ? kLayeredRenderSide : kSvgRenderSide;
    const Reference ref = RenderReference(svg, side, layers ? side : 128);
    QVERIFY(!ref.cells.empty());
    // The render keeps the drawing's proportions, its shorter side rounded.
    const QSize full = picture.fullSize;
    QCOMPARE(std::max(full.width(), full.height()), side);
    if (ref.drawingW >= ref.drawingH)
        QVERIFY(std::abs(full.height() - full.width() * ref.drawingH / ref.drawingW) <= 0.5);
    else
        QVERIFY(std::abs(full.width() - full.height() * ref.drawingW / ref.drawingH) <= 0.5);
    // Colour where the pixel is at least a quarter covered: below that, an
    // 8-bit premultiplied render keeps too few steps of colour.
    for (int n : kIconSides) {
        const QString why = FirstDifference(picture.bestFor(QSize(n, n)), ref.average(n), 1, 64);
        QVERIFY2(why.isEmpty(), qPrintable(QStringLiteral("%1 x %1: ").arg(n) + why));
    }
    // A drawing with layers against a render twice as fine, where each icon
    // pixel averages a square of the render of at least 36 a side (from 64
    // down): there its edges fall alike. (At 256 and 128, 9 and 18 render
    // pixels a side, they move it by up to 9 and 3 codes.)
    if (!layers)
        return;
    const Reference finer = RenderReference(svg, 2 * kLayeredRenderSide, 2 * kLayeredRenderSide);
    for (int n : {64, 48, 32, 24, 16}) {
        const QString why = FirstDifference(picture.bestFor(QSize(n, n)), finer.average(n), 1, 64);
        QVERIFY2(why.isEmpty(), qPrintable(QStringLiteral("%1 x %1, against the finer render: ").arg(n) + why));
    }
}

// References to files beside the drawing (images by absolute and relative
// names, another drawing through `use`, a style sheet) are not read: the
// drawing comes out exactly as without them. The files are there, red, in
// the working folder.
void TestSvgWebp::externalReferencesNotRead()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QImage red(8, 8, QImage::Format_RGB32);
    red.fill(Qt::red);
    QVERIFY(red.save(dir.filePath("red.png")));
    QFile other(dir.filePath("other.svg"));
    QVERIFY(other.open(QIODevice::WriteOnly));
    other.write(Svg("width=\"8\" height=\"8\"", "<rect id=\"r\" width=\"8\" height=\"8\" fill=\"red\"/>"));
    other.close();
    QFile css(dir.filePath("red.css"));
    QVERIFY(css.open(QIODevice::WriteOnly));
    css.write("rect { fill: red; }");
    css.close();
    const QString was = QDir::currentPath();
    QDir::setCurrent(dir.path());

    const QByteArray plain = "<circle cx=\"16\" cy=\"16\" r=\"9\" fill=\"#208040\"/>";
    const QByteArray withReferences =
        "<style>@import url(red.css);</style>"
        "<image href=\"file://" + dir.filePath("red.png").toUtf8() + "\" width=\"32\" height=\"32\"/>"
        "<image xlink:href=\"red.png\" width=\"32\" height=\"32\"/>"
        "<use xlink:href=\"other.svg#r\" transform=\"scale(4)\"/>" + plain;
    const Picture with = DecodePicture(Svg("width=\"32\" height=\"32\"", withReferences.constData()));
    const Picture without = DecodePicture(Svg("width=\"32\" height=\"32\"", plain.constData()));
    QDir::setCurrent(was);
    QVERIFY2(!with.isNull(), qPrintable(with.error));
    QVERIFY(!without.isNull());
    for (int n : {32, 16})
        QCOMPARE(with.bestFor(QSize(n, n)), without.bestFor(QSize(n, n)));
    QCOMPARE(with.image, without.image);

    // A picture inside the drawing, as a data: URL, is drawn.
    QByteArray png;
    QBuffer buffer(&png);
    QVERIFY(buffer.open(QIODevice::WriteOnly) && red.save(&buffer, "PNG"));
    const QByteArray embedded = "<image width=\"32\" height=\"32\" href=\"data:image/png;base64," + png.toBase64() + "\"/>";
    const Picture drawn = DecodePicture(Svg("width=\"32\" height=\"32\"", embedded.constData()));
    QVERIFY2(!drawn.isNull(), qPrintable(drawn.error));
    QCOMPARE(drawn.bestFor(QSize(16, 16)).pixelColor(8, 8), QColor(Qt::red));
}

// Text set in a font (a letter logo), at sizes from a caption to the whole
// drawing: drawn, not refused (the fonts cannot be had at the sizes of the
// largest render), and its ink where the letter stands.
void TestSvgWebp::textDrawn()
{
    // The last: a diagram's labels, many small letters.
    for (const auto& [size, letters] : {std::pair{"6", 1}, std::pair{"64", 1}, std::pair{"1", 1500}}) {
        const QByteArray body = QByteArray("<rect width=\"64\" height=\"64\" fill=\"#fff\"/>"
                                           "<text x=\"2\" y=\"60\" fill=\"#000\" font-family=\"DejaVu Sans\" font-size=\"") +
                                size + "\">" + QByteArray(letters, 'I') + "</text>";
        const Picture picture = DecodePicture(Svg("width=\"64\" height=\"64\"", body.constData()));
        QVERIFY2(!picture.isNull(), qPrintable(QByteArray(size) + ": " + picture.error.toUtf8()));
        const QImage icon = picture.bestFor(QSize(64, 64));
        int ink = 0;
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 64; ++x)
                ink += qGray(icon.pixel(x, y)) < 224;
        QVERIFY2(ink > 0, size);
        QCOMPARE(qGray(icon.pixel(63, 0)), 255);
    }
}

void TestSvgWebp::recognisedByBytes_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("format");  // empty: not a picture
    const QByteArray svg = Svg("width=\"4\" height=\"4\"", "<rect width=\"4\" height=\"4\"/>");
    QTest::newRow("bare") << svg << QByteArray("svg");
    QTest::newRow("BOM, declaration, comments, doctype with a subset")
        << "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- made by hand -->\n"
           "<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" \"x.dtd\" [<!ENTITY e \"a>b\">]>\n  <!-- -->\r\n" + svg
        << QByteArray("svg");
    QTest::newRow("prefixed root")
        << QByteArray("<s:svg xmlns:s=\"http://www.w3.org/2000/svg\" width=\"4\" height=\"4\"/>") << QByteArray("svg");
    QTest::newRow("gzip") << Gzip(svg) << QByteArray("svg");
    QTest::newRow("html") << QByteArray("<!DOCTYPE html><html><svg width=\"4\" height=\"4\"/></html>") << QByteArray();
    QTest::newRow("root svgfoo") << QByteArray("<svgfoo width=\"4\" height=\"4\"/>") << QByteArray();
    QTest::newRow("text") << QByteArray("svg <svg/>") << QByteArray();
    QTest::newRow("gzip of text") << Gzip("hello <svg/>") << QByteArray();
    QTest::newRow("webp magic") << Riff(Chunk("VP8L", QByteArray(8, '\0'))) << QByteArray("webp");
}

void TestSvgWebp::recognisedByBytes()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, format);
    QCOMPARE(DecodePicture(bytes).format, format);
}

// Pictures drawn here, written by cwebp (lossy, lossless, alpha) and webpmux
// (a two-frame animation whose first frame is away from the canvas's
// corner), against dwebp's decode of the picture or of the first frame's own
// file placed on a transparent canvas. Pictures within kGridSide are their
// own `image`.
void TestSvgWebp::webpAgainstDwebp_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("lossy") << "lossy";
    QTest::newRow("lossless") << "lossless";
    QTest::newRow("lossy with alpha") << "lossy alpha";
    QTest::newRow("lossless with alpha") << "lossless alpha";
    QTest::newRow("animated, first frame placed") << "animated";
    // An opaque first frame on a larger canvas: the canvas around it is
    // transparent all the same.
    QTest::newRow("animated, opaque first frame placed") << "animated opaque";
}

void TestSvgWebp::webpAgainstDwebp()
{
    QFETCH(QString, kind);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    auto path = [&](const char* name) { return dir.filePath(QString::fromLatin1(name)); };
    const bool animated = kind.startsWith("animated");
    const bool alpha = kind.contains("alpha") || animated;
    const bool frameAlpha = alpha && kind != "animated opaque";
    QVERIFY(Drawn(173, 131, frameAlpha, 7).save(path("a.png")));
    QStringList options = kind.startsWith("lossless") ? QStringList{"-lossless"} : QStringList{"-q", "70"};
    if (frameAlpha)
        options << "-exact";
    QVERIFY(Run("cwebp", options + QStringList{"-quiet", path("a.png"), "-o", path("a.webp")}));
    QImage expected;
    if (animated) {
        QVERIFY(Drawn(200, 150, true, 9).save(path("b.png")));
        QVERIFY(Run("cwebp", {"-quiet", "-lossless", path("b.png"), "-o", path("b.webp")}));
        QVERIFY(Run("webpmux", {"-frame", path("a.webp"), "+100+14+6", "-frame", path("b.webp"), "+100+0+0", "-o",
                                path("x.webp")}));
        QVERIFY(Run("dwebp", {"-quiet", "-pam", path("a.webp"), "-o", path("a.pam")}));
        const QImage frame = ReadPam(Read(path("a.pam")));
        expected = QImage(200, 150, QImage::Format_ARGB32);
        expected.fill(0);
        for (int y = 0; y < frame.height(); ++y)
            for (int x = 0; x < frame.width(); ++x)
                expected.setPixel(14 + x, 6 + y, frame.pixel(x, y));
    } else {
        QVERIFY(QFile::rename(path("a.webp"), path("x.webp")));
        QVERIFY(Run("dwebp", {"-quiet", "-pam", path("x.webp"), "-o", path("x.pam")}));
        expected = ReadPam(Read(path("x.pam")));
    }
    QVERIFY(!expected.isNull());
    const Picture picture = DecodePicture(Read(path("x.webp")));
    QVERIFY2(!picture.isNull(), qPrintable(picture.error));
    QCOMPARE(picture.format, QByteArray("webp"));
    QCOMPARE(picture.image.hasAlphaChannel(), alpha);
    const QString why = FirstDifference(picture.image, expected, 0, 1);
    QVERIFY2(why.isEmpty(), qPrintable(why));
}

// Summed on a second thread while libwebp decodes the next slice, or on the
// decoding thread: the picture and sizes of dwebp's own pixels (read from a
// PNG of them), bit for bit.
void TestSvgWebp::webpBesideTheDecoder()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(Drawn(999, 801, true, 11).save(dir.filePath("a.png")));
    for (const QStringList& options : {QStringList{"-q", "70"}, QStringList{"-lossless", "-exact"}}) {
        QVERIFY(Run("cwebp", options + QStringList{"-quiet", dir.filePath("a.png"), "-o", dir.filePath("a.webp")}));
        QVERIFY(Run("dwebp", {"-quiet", "-pam", dir.filePath("a.webp"), "-o", dir.filePath("a.pam")}));
        QByteArray png;
        QBuffer buffer(&png);
        QVERIFY(buffer.open(QIODevice::WriteOnly) && ReadPam(Read(dir.filePath("a.pam"))).save(&buffer, "PNG"));
        const Picture expected = DecodePicture(png);
        QVERIFY2(!expected.isNull(), qPrintable(expected.error));
        const QByteArray bytes = Read(dir.filePath("a.webp"));
        for (const AreaAverage::Threads threads : {AreaAverage::Threads::One, AreaAverage::Threads::Two}) {
            const Picture picture = DecodedWith(threads, bytes);
            QVERIFY2(!picture.isNull(), qPrintable(picture.error));
            QCOMPARE(picture.image, expected.image);
            QCOMPARE(picture.averages, expected.averages);
        }
    }
}

// Files of at most 64 KiB built to cost far more than their bytes, whose
// outcome is the libraries' own: refused by librsvg's limits, or read. What
// such a file costs is bounded by the decoding process's memory and time
// limits, not foretold here; the drawings that only those limits stop
// (hundreds of layers, dashes or letters at the drawing's size, a gigabyte
// of embedded picture) are the decoding process's own table's.
void TestSvgWebp::builtToCostMore_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("error");  // empty: decodes
    QTest::addColumn<DecodeFailure>("failure");
    // Ten `use` of the level below, nine levels deep: 10^9 rectangles, which
    // librsvg stops at half a million.
    QByteArray levels = "<defs><rect id=\"l0\" width=\"1\" height=\"1\"/>";
    for (int i = 1; i <= 9; ++i) {
        levels += "<g id=\"l" + QByteArray::number(i) + "\">";
        for (int k = 0; k < 10; ++k)
            levels += "<use xlink:href=\"#l" + QByteArray::number(i - 1) + "\"/>";
        levels += "</g>";
    }
    levels += "</defs><use xlink:href=\"#l9\"/>";
    QTest::newRow("svg, use nested 10^9") << Svg("width=\"64\" height=\"64\"", levels.constData())
                                          << QStringLiteral("超出 librsvg 的上限：图形过于复杂，无法绘制")
                                          << DecodeFailure::BeyondLimits;
    // `use` in a cycle: librsvg draws the rest, and so is the drawing read.
    QTest::newRow("svg, use in a cycle")
        << Svg("width=\"64\" height=\"64\"", "<rect width=\"30\" height=\"30\" fill=\"#c33\"/>"
               "<g id=\"a\"><use xlink:href=\"#b\"/></g><g id=\"b\"><use href=\"#a\"/><circle cx=\"40\" cy=\"40\" r=\"9\"/></g>")
        << QString() << DecodeFailure::None;
    QTest::newRow("svg, blur of a million over a region of millions")
        << Svg("width=\"64\" height=\"64\"",
               "<filter id=\"f\" filterUnits=\"userSpaceOnUse\" x=\"-1e7\" y=\"-1e7\" width=\"2e7\" height=\"2e7\">"
               "<feGaussianBlur stdDeviation=\"1e6\"/></filter>"
               "<rect width=\"64\" height=\"64\" fill=\"#f00\" filter=\"url(#f)\"/>")
        << QString() << DecodeFailure::None;
    QByteArray groups;
    for (int i = 0; i < 16000; ++i)
        groups += "<g/>";
    QTest::newRow("svg, 16000 empty groups") << Svg("width=\"64\" height=\"64\"", groups.constData()) << QString()
                                             << DecodeFailure::None;
    QTest::newRow("svg, claiming 1e9 pixels a side") << Svg("width=\"1e9\" height=\"1e9\"", "<circle r=\"1e8\"/>")
                                                      << QString() << DecodeFailure::None;
    // 64 MiB of white space in 64 KiB, inside the root's tag: inflated, and
    // refused by the XML parser under librsvg.
    QTest::newRow("svgz, inflating a thousandfold")
        << Gzip(Svg("width=\"4\" height=\"4\"", "").insert(5, QByteArray(64 << 20, ' '))) << QStringLiteral("图像数据已损坏")
        << DecodeFailure::Damaged;
    // Lossless: signature, 14-bit width - 1 and height - 1, alpha, version;
    // then no data. Nothing the size of the frame is touched before libwebp
    // finds its data missing.
    const quint32 side = 16383 - 1;
    QByteArray vp8l("\x2F", 1);
    vp8l += Le32(side | side << 14);
    vp8l += QByteArray(24, '\0');
    QTest::newRow("webp lossless header, 16383^2") << Riff(Chunk("VP8L", vp8l)) << QStringLiteral("图像数据已损坏")
                                                   << DecodeFailure::Damaged;
    // Lossy: a key frame's tag (first partition of 16 bytes), start code, sides.
    QByteArray vp8;
    const quint32 tag = 0x10 | (16u << 5);
    vp8 += char(tag), vp8 += char(tag >> 8), vp8 += char(tag >> 16);
    vp8 += QByteArray("\x9D\x01\x2A", 3);
    vp8 += char(16383 & 0xFF), vp8 += char(16383 >> 8), vp8 += char(16383 & 0xFF), vp8 += char(16383 >> 8);
    vp8 += QByteArray(40, '\0');
    QTest::newRow("webp lossy header, 16383^2") << Riff(Chunk("VP8 ", vp8)) << QStringLiteral("图像数据已损坏")
                                                << DecodeFailure::Damaged;
}

void TestSvgWebp::builtToCostMore()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, error);
    QFETCH(DecodeFailure, failure);
    QVERIFY(bytes.size() <= 64 * 1024);
    const qint64 idle = ResetPeakKb();
    const Picture picture = DecodePicture(bytes);
    const qint64 peak = StatusKb("VmHWM:");
    QCOMPARE(picture.error, error);
    QCOMPARE(picture.failure, failure);
    QCOMPARE(picture.isNull(), !error.isEmpty());
    // A WebP frame is held whole, but only as libwebp writes it.
    if (bytes.startsWith("RIFF") && idle >= 0 && peak >= 0)
        QVERIFY2(peak - idle <= 16 * 1024, qPrintable(QStringLiteral("%1 KiB above idle").arg(peak - idle)));
}

void TestSvgWebp::damagedOrCancelled_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("cancel");
    QTest::addColumn<QString>("error");
    const QByteArray svg = Svg("width=\"40\" height=\"30\"", "<rect width=\"20\" height=\"20\" fill=\"#123456\"/>");
    QTest::newRow("svg cancelled") << svg << true << QStringLiteral("已取消");
    QTest::newRow("svg unclosed") << svg.left(svg.size() - 8) << false << QStringLiteral("图像数据已损坏");
    QTest::newRow("svg without a size") << Svg("", "<rect width=\"2\" height=\"2\"/>") << false
                                        << QStringLiteral("SVG 图形没有尺寸");
    QTest::newRow("svgz cut short") << Gzip(svg).chopped(12) << false << QStringLiteral("图像数据已损坏");
    QImage image = Drawn(64, 48, false, 3);
    QByteArray webp;
    {
        QTemporaryDir dir;
        QVERIFY(image.save(dir.filePath("a.png")));
        QVERIFY(Run("cwebp", {"-quiet", "-q", "80", dir.filePath("a.png"), "-o", dir.filePath("a.webp")}));
        webp = Read(dir.filePath("a.webp"));
    }
    QTest::newRow("webp cancelled") << webp << true << QStringLiteral("已取消");
    QTest::newRow("webp cut short") << webp.left(webp.size() / 2) << false << QStringLiteral("图像数据不完整");
    QByteArray flipped = webp;
    flipped[23] = 0;  // the key frame's start code
    QTest::newRow("webp damaged") << flipped << false << QStringLiteral("图像数据已损坏");
}

// A WebP found damaged part way through its frame, once rows of it have gone
// to the summing thread: they are summed, or dropped, before the frame they
// lie in is freed (AddressSanitizer sees it otherwise), and the picture is
// refused.
void TestSvgWebp::damagedBesideTheDecoder()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(Drawn(999, 801, true, 12).save(dir.filePath("a.png")));
    QVERIFY(Run("cwebp", {"-quiet", "-lossless", "-exact", dir.filePath("a.png"), "-o", dir.filePath("a.webp")}));
    QByteArray bytes = Read(dir.filePath("a.webp"));
    for (qsizetype i = bytes.size() * 3 / 5; i < bytes.size(); ++i)
        bytes[i] = char(0xFF);
    const Picture picture = DecodedWith(AreaAverage::Threads::Two, bytes);
    QVERIFY(picture.isNull());
    QCOMPARE(picture.error, QStringLiteral("图像数据已损坏"));
}

void TestSvgWebp::damagedOrCancelled()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, cancel);
    QFETCH(QString, error);
    DecodeControl control;
    control.cancel = cancel;
    const Picture picture = DecodePicture(bytes, {.control = &control});
    QVERIFY(picture.isNull());
    QCOMPARE(picture.error, error);
    QCOMPARE(picture.failure, cancel ? DecodeFailure::Cancelled : DecodeFailure::Damaged);
}

// 取消 in the middle of a drawing rendered in tiles on two threads: the
// decode stops at the tile being summed, and the second thread's drawing
// ends with it.
void TestSvgWebp::cancelledWhileDrawing()
{
    const QByteArray svg = Svg("width=\"64\" height=\"64\"",
                               "<rect x=\"4\" y=\"4\" width=\"56\" height=\"56\" rx=\"9\" fill=\"#3a7\"/>"
                               "<circle cx=\"32\" cy=\"32\" r=\"17\" fill=\"none\" stroke=\"#fff\" stroke-width=\"3\"/>");
    // A tile is 1 in 121 of the render; the tile being summed and the one
    // drawn beside it may still move on after 取消.
    const QString wrong = CancelledAtFirstProgress(svg, 3 * DecodeControl::kWhole / 121 + 1);
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
}

QTEST_MAIN(TestSvgWebp)
#include "test_svg_webp.moc"
