// GLib's headers first: they name struct members `signals`, which Qt's
// headers define as a keyword.
#include <cairo.h>
#include <gio/gio.h>
#include <librsvg/rsvg.h>
#include <zlib.h>

#include <dlfcn.h>

#include "picture/svg_reader.h"

#include "picture/decode_control.h"
#include "picture/reader.h"

#include <QBuffer>
#include <QHash>
#include <QImageReader>
#include <QSet>
#include <QXmlStreamReader>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// librsvg, with cairo, Pango and GLib under it, is loaded the first time a
// drawing is read rather than linked: those two dozen libraries took a fifth
// of the program's start-up (8 ms) whether or not a drawing was ever opened.
// Only the functions below are used, each looked up once.
#define VANTREL_RSVG_FUNCTIONS(X)                                                                           \
    X(g_object_unref) X(g_error_free) X(g_memory_input_stream_new_from_data)                                \
    X(rsvg_handle_new_from_stream_sync) X(rsvg_handle_get_intrinsic_size_in_pixels)                         \
    X(rsvg_handle_get_intrinsic_dimensions) X(rsvg_handle_render_document) X(cairo_surface_destroy)          \
    X(cairo_surface_status) X(cairo_image_surface_create_for_data) X(cairo_format_stride_for_width)         \
    X(cairo_surface_flush) X(cairo_create) X(cairo_translate) X(cairo_destroy)

struct Librsvg {
#define VANTREL_RSVG_POINTER(name) decltype(&::name) name = nullptr;
    VANTREL_RSVG_FUNCTIONS(VANTREL_RSVG_POINTER)
#undef VANTREL_RSVG_POINTER
};

// The library, or null where it cannot be loaded. Never unloaded.
const Librsvg* LoadLibrsvg()
{
    static const Librsvg* const loaded = []() -> const Librsvg* {
        void* handle = dlopen("librsvg-2.so.2", RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            return nullptr;
        static Librsvg lib;
        bool all = true;
#define VANTREL_RSVG_LOOKUP(name)                                                \
    lib.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name));       \
    all = all && lib.name;
        VANTREL_RSVG_FUNCTIONS(VANTREL_RSVG_LOOKUP)
#undef VANTREL_RSVG_LOOKUP
        return all ? &lib : nullptr;
    }();
    return loaded;
}

// Only called once ReadSvg has loaded the library.
const Librsvg& Rsvg() { return *LoadLibrsvg(); }


// How far into the text the root element is looked for: past an XML
// declaration, a doctype and the comments editors write before it.
constexpr qsizetype kSniffBytes = 64 * 1024;
// A band of the render: about this many bytes of cairo surface.
constexpr std::int64_t kBandBytes = std::int64_t(2) << 20;
// What librsvg 2.54 holds for a drawing's text: its XML tree, and an element
// made of each start tag with its attributes and style. Measured at about
// 1.2 KiB for an empty <g/> and 2.2 KiB for a rect with five attributes (78
// bytes of text), so charged as kTreeBytesPerElement an element and
// kTreeBytesPerByte a byte of text, before it is loaded: a short file of many
// small elements, or of an entity repeating many, costs far more than its
// bytes say.
constexpr std::int64_t kTreeBytesPerElement = 1536;
constexpr std::int64_t kTreeBytesPerByte = 12;

// librsvg 2.54 draws every layer (an element with `opacity` below 1, a filter,
// a mask, a blend mode or isolation) on a surface the size of the whole
// render, not of the band being drawn, and a filter on several more, one for
// each primitive's result. A drawing that has any is rendered at kGridSide,
// where such a surface is 2.25 MiB, in one band; the surfaces it holds at
// once are charged, and the layers it draws are its work.

// librsvg stops a render once it has reached this many elements through
// references (each `use` is one): a drawing built as nested `use` (ten of the
// level below, nine levels deep) is refused only after half a million of
// them are drawn, seconds inside one band where 取消 cannot reach.
constexpr std::uint64_t kMostReferenced = 500000;
// A layer costs about a surface's worth of work (cleared, drawn on, composed),
// a filter primitive about three: some 8 ms each at 768^2 on the development
// machine. A band is drawn with no way to stop it, so a drawing of more layer
// units than this is refused rather than drawn for seconds past 取消.
constexpr std::uint64_t kMostLayerUnits = 128;
constexpr std::uint64_t kUnitsPerPrimitive = 3;
// Surfaces held for a filter besides its primitives' results: the source,
// the region, and a blur's passes.
constexpr std::uint64_t kFilterSurfaces = 4;
// cairo strokes every dash of an outline in every band, holding each: a
// path of 40 KB dashed every 0.01 units took 900 MB and seconds in a band.
constexpr double kMostDashes = 200000;
// Pango lays out and cairo draws every glyph of the text in every band, at
// a cost that grows with the glyph's area: a thousand Chinese characters at
// the height of the render (768 pixels) took 2.6 s and 20 MiB, a hundred
// 55 ms. Each character counts as a glyph of the largest font size set
// anywhere in the drawing (16 pixels where none is), one of 64 render pixels
// or less as one glyph; a drawing of more than kMostGlyphs so counted (about
// 350 letters the height of the drawing), or more than kMostCharacters, is
// refused. Each glyph's memory is charged: a few hundred bytes, and its
// mask in cairo's cache up to 20 KiB.
constexpr double kMostGlyphs = 50000;
constexpr std::uint64_t kMostCharacters = 20000;
constexpr double kGlyphSide = 64;
// What the render at kSvgRenderSide holds at most: two bands, the second
// thread's, the average's rows and its ring (measured: 9.0 MiB charged for a
// plain drawing).
constexpr std::int64_t kLargeRenderBytes = std::int64_t(10) << 20;
// What the average holds for a render of a drawing with layers, besides its band.
constexpr std::int64_t kAverageBytes = std::int64_t(4) << 20;

// What drawing a document costs librsvg, counted from its text before it is
// drawn: each element once for every time it is drawn (through `use`, a
// filter, a mask, a marker at each vertex). Content that is not drawn where
// it stands (defs, symbols, clip paths, masks, patterns, markers, gradients,
// filters; display="none") counts only through a reference; a reference in a
// cycle or to no element counts nothing, as librsvg draws nothing for it.
// Properties set by a style sheet are taken to apply to every element its
// rule's last selector could match (a class, an id, an element name, or
// all), so a count is never less than what librsvg draws.
struct Survey {
    std::uint64_t uses = 0;        // `use` instantiated (never more than librsvg's count)
    std::uint64_t layerUnits = 0;  // layers drawn, kUnitsPerPrimitive for each filter primitive
    std::uint64_t surfaces = 0;    // layer surfaces held at once, at most
    std::uint64_t imagePixels = 0; // of the pictures embedded as data: URLs, each once
    bool text = false;             // text drawn with fonts
    double dashes = 0;             // dashes stroked, about
    std::uint64_t characters = 0;  // of text drawn
    double fontSize = 16;          // the largest set, in user units
    std::uint64_t elements = 0;    // as librsvg reads them (an entity's each time it is named)
    bool tooMany = false;          // more elements than the walk was allowed
    bool parsed = false;
};

constexpr std::uint64_t kUnknownPixels = std::uint64_t(1) << 40;

// The pixels of a picture embedded in a drawing as a data: URL, which
// librsvg decodes whole (with GdkPixbuf) when it draws it: read from its
// header alone. -1 where its size cannot be read.
std::int64_t EmbeddedPixels(QStringView url)
{
    const qsizetype comma = url.indexOf(u',');
    if (comma < 0)
        return -1;
    const QByteArray payload = url.mid(comma + 1).toLatin1();
    QByteArray bytes = url.left(comma).endsWith(u";base64") ? QByteArray::fromBase64(payload)
                                                             : QByteArray::fromPercentEncoding(payload);
    QBuffer buffer(&bytes);
    const QSize size = QImageReader(&buffer).size();
    return size.isValid() ? std::int64_t(size.width()) * size.height() : -1;
}

// The numbers of path data or a points list, and the commands between them.
struct PathToken {
    QChar command;  // 0 for a number
    double number = 0;
};
std::vector<PathToken> PathTokens(QStringView text)
{
    std::vector<PathToken> tokens;
    for (qsizetype i = 0; i < text.size();) {
        const QChar c = text[i];
        if (c.isLetter() && c != u'e' && c != u'E') {
            tokens.push_back({c});
            ++i;
        } else if (c.isDigit() || c == u'.' || c == u'-' || c == u'+') {
            qsizetype end = i + 1;
            bool point = c == u'.';
            while (end < text.size()) {
                const QChar d = text[end];
                if (d.isDigit() || (d == u'.' && !point)) {
                    point = point || d == u'.';
                    ++end;
                } else if ((d == u'e' || d == u'E') && end + 1 < text.size()) {
                    end += (text[end + 1] == u'-' || text[end + 1] == u'+') ? 2 : 1;
                    point = true;
                } else {
                    break;
                }
            }
            tokens.push_back({QChar(), text.mid(i, end - i).toDouble()});
            i = end;
        } else {
            ++i;
        }
    }
    return tokens;
}

// About the length of a path's outline (`d`), or of a points list: the
// lines between its points, the control polygons of its curves, and for an
// arc its chord and half circles of its radii (more than an arc can be).
double OutlineLength(QStringView text, bool path)
{
    const std::vector<PathToken> tokens = PathTokens(text);
    double length = 0, x = 0, y = 0, startX = 0, startY = 0;
    auto lineTo = [&](double nx, double ny) {
        length += std::hypot(nx - x, ny - y);
        x = nx, y = ny;
    };
    if (!path) {
        // A polygon's points, closed (a polyline's outline is shorter).
        for (std::size_t i = 0; i + 1 < tokens.size(); i += 2) {
            if (i == 0)
                x = startX = tokens[0].number, y = startY = tokens[1].number;
            else
                lineTo(tokens[i].number, tokens[i + 1].number);
        }
        lineTo(startX, startY);
        return length;
    }
    QChar command = u'M';
    std::vector<double> args;
    auto arity = [](QChar c) {
        switch (c.toUpper().unicode()) {
        case 'M': case 'L': case 'T': return 2;
        case 'H': case 'V': return 1;
        case 'C': return 6;
        case 'S': case 'Q': return 4;
        case 'A': return 7;
        default: return 0;
        }
    };
    for (const PathToken& t : tokens) {
        if (!t.command.isNull()) {
            command = t.command;
            args.clear();
            if (command.toUpper() == u'Z')
                lineTo(startX, startY);
            continue;
        }
        args.push_back(t.number);
        if (int(args.size()) < arity(command))
            continue;
        const bool relative = command.isLower();
        const double ox = relative ? x : 0, oy = relative ? y : 0;
        switch (command.toUpper().unicode()) {
        case 'M':
            x = startX = ox + args[0], y = startY = oy + args[1];
            command = relative ? u'l' : u'L';  // further pairs are lines
            break;
        case 'L': case 'T': lineTo(ox + args[0], oy + args[1]); break;
        case 'H': lineTo(ox + args[0], y); break;
        case 'V': lineTo(x, oy + args[0]); break;
        case 'C': case 'S': case 'Q':
            // Through the control points given.
            for (std::size_t k = 0; k + 1 < args.size(); k += 2)
                lineTo(ox + args[k], oy + args[k + 1]);
            break;
        case 'A':
            length += M_PI * (std::abs(args[0]) + std::abs(args[1]));
            lineTo(ox + args[5], oy + args[6]);
            break;
        }
        args.clear();
    }
    return length;
}

// The ids a property's value refers to: url(#id), or "" for a value that
// sets the property with no reference (a CSS filter function).
void Referred(QStringView value, std::vector<QString>* ids)
{
    value = value.trimmed();
    if (value.isEmpty() || value == u"none")
        return;
    const qsizetype at = value.indexOf(u"url(");
    if (at < 0) {
        ids->push_back(QString());
        return;
    }
    QStringView rest = value.mid(at + 4);
    rest = rest.left(rest.indexOf(u')')).trimmed();
    if (!rest.isEmpty() && (rest.front() == u'"' || rest.front() == u'\''))
        rest = rest.mid(1, rest.size() - 2);
    ids->push_back(rest.startsWith(u'#') ? rest.mid(1).toString() : QString());
}

// The properties of an element that cost layers, from attributes, its
// style attribute and the style sheet's rules that may apply.
struct LayerProperties {
    bool layer = false;
    std::vector<QString> filters, masks, markers;
    double dashPeriod = 0;  // the shortest dash and gap set, 0: none
    double fontSize = 0;    // the largest set, in user units

    void dash(double period)
    {
        if (period > 0 && (dashPeriod == 0 || period < dashPeriod))
            dashPeriod = period;
    }

    void set(QStringView name, QStringView value)
    {
        value = value.trimmed();
        if (name == u"opacity") {
            bool ok = false;
            const double v = value.toDouble(&ok);
            layer = layer || !ok || v < 1;  // a percentage, too
        } else if (name == u"mix-blend-mode") {
            layer = layer || value != u"normal";
        } else if (name == u"isolation") {
            layer = layer || value == u"isolate";
        } else if (name == u"filter") {
            Referred(value, &filters);
        } else if (name == u"mask") {
            Referred(value, &masks);
        } else if (name == u"marker" || name == u"marker-start" || name == u"marker-mid" || name == u"marker-end") {
            Referred(value, &markers);
        } else if (name == u"font-size" || name == u"font") {
            // Its first number (a keyword as large as CSS's largest; em and
            // percentages read as plain numbers of pixels, which they exceed
            // only in a drawing that sets much larger sizes elsewhere too).
            const std::vector<PathToken> tokens = PathTokens(value);
            const auto number = std::find_if(tokens.begin(), tokens.end(), [](const PathToken& t) { return t.command.isNull(); });
            const double size = number == tokens.end() ? 48 : std::abs(number->number) * (value.contains(u"pt") ? 4.0 / 3 : 1);
            fontSize = std::max(fontSize, size);
        } else if (name == u"stroke-dasharray") {
            // Its lengths (units and percentages read as plain numbers);
            // an odd count is repeated.
            double sum = 0;
            int count = 0;
            for (const PathToken& t : PathTokens(value))
                if (t.command.isNull())
                    sum += std::abs(t.number), ++count;
            dash(count % 2 ? 2 * sum : sum);
        }
    }
    // `a: b; c: d` declarations.
    void declare(QStringView declarations)
    {
        for (QStringView d : declarations.split(u';')) {
            const qsizetype colon = d.indexOf(u':');
            if (colon > 0)
                set(d.left(colon).trimmed(), d.mid(colon + 1).trimmed().split(u'!').front());
        }
    }
};

Survey SurveyDrawing(const QByteArray& xml, std::uint64_t limit, std::uint64_t mostElements)
{
    struct Element {
        bool drawn = true;  // drawn where it stands
        QString name, id;
        QStringList classes;
        LayerProperties properties;
        int numbers = 0;  // in d or points: at least its vertices
        double outline = 0;  // its outline's length, about
        std::uint64_t characters = 0;  // of text, directly inside
        int primitives = 0;  // a filter's
        std::vector<int> children;
        std::vector<std::pair<QString, int>> refs;  // an id, and 0 `use`, 1 other, 2 a marker
    };
    std::vector<Element> elements;
    QHash<QString, int> ids;
    std::vector<int> open;
    QString sheet;
    int inStyle = 0;
    QSet<QString> embedded;
    std::uint64_t imagePixels = 0;
    bool text = false;
    int inText = 0;
    QHash<QString, double> geometry;
    // Without namespace processing: hand-written drawings often use a prefix
    // (xlink:) they never declare, which librsvg reads.
    QXmlStreamReader reader(xml);
    reader.setNamespaceProcessing(false);
    const auto local = [](QStringView name) { return name.mid(name.lastIndexOf(u':') + 1); };
    static const QSet<QString> hidden = {"defs", "symbol", "clipPath", "mask", "pattern", "marker",
                                         "linearGradient", "radialGradient", "filter"};
    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        if (token == QXmlStreamReader::StartElement) {
            if (elements.size() >= mostElements) {
                Survey tooMany;
                tooMany.tooMany = tooMany.parsed = true;
                return tooMany;
            }
            const int index = int(elements.size());
            elements.emplace_back();
            if (!open.empty()) {
                Element& parent = elements[std::size_t(open.back())];
                parent.children.push_back(index);
                if (parent.name == QLatin1String("filter"))
                    ++parent.primitives;
            }
            open.push_back(index);
            Element& e = elements.back();
            e.name = local(reader.qualifiedName()).toString();
            inStyle += e.name == QLatin1String("style");
            text = text || e.name == QLatin1String("text");
            inText += e.name == QLatin1String("text");
            const QXmlStreamAttributes attributes = reader.attributes();
            e.drawn = !hidden.contains(e.name) && attributes.value("display") != QLatin1String("none");
            for (const QXmlStreamAttribute& a : attributes) {
                const QStringView name = local(a.qualifiedName());
                if (name == u"id") {
                    e.id = a.value().toString();
                    ids.insert(e.id, index);
                } else if (name == u"class") {
                    e.classes = a.value().toString().split(u' ', Qt::SkipEmptyParts);
                } else if (name == u"style") {
                    e.properties.declare(a.value());
                } else if (name == u"d" || name == u"points") {
                    e.outline = OutlineLength(a.value(), name == u"d");
                    // Numbers: a run of digits, signs, points and exponents.
                    bool inNumber = false;
                    for (QChar c : a.value()) {
                        const bool part = c.isDigit() || c == u'.' || c == u'e' || c == u'E';
                        e.numbers += part && !inNumber;
                        inNumber = part;
                    }
                } else if (name == u"href" && a.value().startsWith(u'#')) {
                    e.refs.emplace_back(a.value().mid(1).toString(), e.name == QLatin1String("use") ? 0 : 1);
                } else if (name == u"href" && a.value().trimmed().startsWith(u"data:")) {
                    // A picture (or a drawing) embedded, decoded once for each URL.
                    const QString url = a.value().trimmed().toString();
                    if (!embedded.contains(url)) {
                        embedded.insert(url);
                        const std::int64_t pixels = EmbeddedPixels(url);
                        // One whose size cannot be read: as large as can be.
                        imagePixels = std::min(kUnknownPixels, imagePixels + (pixels < 0 ? kUnknownPixels : std::uint64_t(pixels)));
                    }
                } else {
                    static const QSet<QString> sides = {"width", "height", "r", "rx", "ry", "x1", "y1", "x2", "y2"};
                    if (sides.contains(name.toString()))
                        geometry.insert(name.toString(), std::abs(PathTokens(a.value()).empty() ? 0 : PathTokens(a.value()).front().number));
                    e.properties.set(name, a.value());
                }
            }
            // A shape's outline, about.
            const auto g = [&](const char* n) { return geometry.value(QLatin1String(n), 0); };
            if (e.name == QLatin1String("rect"))
                e.outline = 2 * (g("width") + g("height"));
            else if (e.name == QLatin1String("circle"))
                e.outline = 2 * M_PI * g("r");
            else if (e.name == QLatin1String("ellipse"))
                e.outline = 2 * M_PI * std::max(g("rx"), g("ry"));
            else if (e.name == QLatin1String("line"))
                e.outline = std::hypot(g("x2") - g("x1"), g("y2") - g("y1")) + g("x1") + g("y1") + g("x2") + g("y2");
            geometry.clear();
        } else if (token == QXmlStreamReader::EndElement) {
            inStyle -= elements[std::size_t(open.back())].name == QLatin1String("style");
            inText -= elements[std::size_t(open.back())].name == QLatin1String("text");
            open.pop_back();
        } else if (token == QXmlStreamReader::Characters && inStyle > 0) {
            sheet += reader.text();
        } else if (token == QXmlStreamReader::Characters && inText > 0 && !open.empty()) {
            for (QChar c : reader.text())
                elements[std::size_t(open.back())].characters += !c.isSpace();
        }
    }
    if (reader.hasError() || elements.empty())
        return {};

    // The style sheet: each rule's declarations to the elements its
    // selectors' last part could match.
    QString css = sheet;
    for (qsizetype c = css.indexOf(u"/*"); c >= 0; c = css.indexOf(u"/*", c)) {
        const qsizetype end = css.indexOf(u"*/", c + 2);
        css.remove(c, end < 0 ? css.size() - c : end + 2 - c);
    }
    for (qsizetype at = 0; at < css.size();) {
        const qsizetype brace = css.indexOf(u'{', at), close = css.indexOf(u'}', brace + 1);
        if (brace < 0 || close < 0)
            break;
        const QStringView selectors = QStringView(css).mid(at, brace - at);
        const QStringView body = QStringView(css).mid(brace + 1, close - brace - 1);
        at = close + 1;
        LayerProperties rule;
        rule.declare(body);
        if (!rule.layer && rule.filters.empty() && rule.masks.empty() && rule.markers.empty() && rule.dashPeriod == 0 &&
            rule.fontSize == 0)
            continue;
        for (QStringView selector : selectors.split(u',')) {
            // The last compound selector, and the first class, id or name in it.
            selector = selector.trimmed();
            const qsizetype last = std::max({selector.lastIndexOf(u' '), selector.lastIndexOf(u'>'),
                                              selector.lastIndexOf(u'+'), selector.lastIndexOf(u'~')});
            const QStringView compound = selector.mid(last + 1);
            qsizetype end = 1;
            while (end < compound.size() && (compound[end].isLetterOrNumber() || compound[end] == u'-' ||
                                             compound[end] == u'_'))
                ++end;
            const QStringView key = compound.left(end);
            for (Element& e : elements) {
                const bool matches = key.isEmpty() || key == u"*" || key.front() == u'[' || key.front() == u':' ||
                                     (key.front() == u'.' && e.classes.contains(key.mid(1).toString())) ||
                                     (key.front() == u'#' && e.id == key.mid(1)) || e.name == key;
                if (!matches)
                    continue;
                e.properties.layer = e.properties.layer || rule.layer;
                e.properties.dash(rule.dashPeriod);
                e.properties.fontSize = std::max(e.properties.fontSize, rule.fontSize);
                for (auto list : {&LayerProperties::filters, &LayerProperties::masks, &LayerProperties::markers})
                    (e.properties.*list).insert((e.properties.*list).end(), (rule.*list).begin(), (rule.*list).end());
            }
        }
    }

    // Each element's references: `use` and feImage targets, filters, masks,
    // markers (drawn at every vertex: its numbers are at least as many). A
    // filter without an element is a CSS filter function: one primitive.
    struct Edge {
        int target;            // -1: a CSS filter function
        std::uint64_t times;
        bool use;
    };
    std::vector<std::vector<Edge>> edges(elements.size());
    for (std::size_t i = 0; i < elements.size(); ++i) {
        Element& e = elements[i];
        for (const auto& [id, kind] : e.refs)
            edges[i].push_back({ids.value(id, -2), 1, kind == 0});
        for (const QString& id : e.properties.filters)
            edges[i].push_back({id.isEmpty() ? -1 : ids.value(id, -2), 1, false});
        for (const QString& id : e.properties.masks)
            edges[i].push_back({ids.value(id, -2), 1, false});
        for (const QString& id : e.properties.markers)
            edges[i].push_back({ids.value(id, -2), std::uint64_t(e.numbers) + 2, false});
        for (int c : e.children)
            if (elements[std::size_t(c)].drawn)
                edges[i].push_back({c, 1, false});
        std::erase_if(edges[i], [](const Edge& edge) { return edge.target == -2; });
    }
    // An element's own cost: its layer; a filter's primitives and surfaces;
    // a mask's surface.
    auto ownUnits = [&](const Element& e) -> std::uint64_t {
        if (e.name == QLatin1String("filter"))
            return kUnitsPerPrimitive * std::uint64_t(std::max(1, e.primitives));
        return (e.properties.layer || !e.properties.filters.empty() || !e.properties.masks.empty() ||
                e.name == QLatin1String("mask")) ? 1 : 0;
    };
    auto ownSurfaces = [&](const Element& e) -> std::uint64_t {
        if (e.name == QLatin1String("filter"))
            return 2 * std::uint64_t(std::max(1, e.primitives)) + kFilterSurfaces;
        return ownUnits(e);
    };

    // After what each element reaches: by an explicit stack, as the nesting
    // and the chains of references may be deep.
    enum : std::uint8_t { kNew, kOpen, kDone };
    std::vector<std::uint8_t> state(elements.size(), kNew);
    struct Cost {
        std::uint64_t uses = 0, units = 0, surfaces = 0, characters = 0;
        double length = 0;  // of the outlines drawn
    };
    std::vector<Cost> cost(elements.size());
    const auto add = [limit](std::uint64_t a, std::uint64_t b) { return std::min(limit + 1, a + b); };
    const auto times = [limit](std::uint64_t a, std::uint64_t n) { return a == 0 ? 0 : std::min(limit + 1, a * std::min(n, limit + 1)); };
    std::vector<int> stack{0};
    while (!stack.empty()) {
        const int e = stack.back();
        if (state[std::size_t(e)] == kNew) {
            state[std::size_t(e)] = kOpen;
            for (const Edge& edge : edges[std::size_t(e)])
                if (edge.target >= 0 && state[std::size_t(edge.target)] == kNew)
                    stack.push_back(edge.target);
            continue;
        }
        stack.pop_back();
        if (state[std::size_t(e)] == kDone)
            continue;
        const Element& element = elements[std::size_t(e)];
        Cost c{0, ownUnits(element), 0, element.characters, element.outline};
        std::uint64_t inner = 0;
        for (const Edge& edge : edges[std::size_t(e)]) {
            if (edge.target == -1) {
                c.units = add(c.units, kUnitsPerPrimitive);
                inner = std::max(inner, 2 + kFilterSurfaces);
                continue;
            }
            // An element still open is in a cycle through this one: nothing.
            if (state[std::size_t(edge.target)] != kDone)
                continue;
            const Cost& t = cost[std::size_t(edge.target)];
            c.uses = add(c.uses, times(t.uses + (edge.use ? 1 : 0), edge.times));
            c.units = add(c.units, times(t.units, edge.times));
            c.characters = add(c.characters, times(t.characters, edge.times));
            c.length = std::min(1e300, c.length + t.length * double(edge.times));
            inner = std::max(inner, t.surfaces);
        }
        c.surfaces = add(ownSurfaces(element), inner);
        cost[std::size_t(e)] = c;
        state[std::size_t(e)] = kDone;
    }
    // A dash pattern is inherited, and may be set on any element: every
    // outline is taken to be dashed with the shortest pattern set anywhere.
    double shortest = 0;
    for (const Element& e : elements)
        if (e.properties.dashPeriod > 0 && (shortest == 0 || e.properties.dashPeriod < shortest))
            shortest = e.properties.dashPeriod;
    const double dashes = shortest > 0 ? cost[0].length / shortest : 0;
    double fontSize = 0;
    for (const Element& e : elements)
        fontSize = std::max(fontSize, e.properties.fontSize);
    return {cost[0].uses,       cost[0].units, cost[0].surfaces,           imagePixels, text, dashes,
            cost[0].characters, fontSize > 0 ? fontSize : 16, elements.size(), false, true};
}

bool IsGzip(const QByteArray& bytes)
{
    return bytes.size() >= 3 && std::uint8_t(bytes[0]) == 0x1F && std::uint8_t(bytes[1]) == 0x8B &&
           std::uint8_t(bytes[2]) == 0x08;
}

// Whether an XML document's root element is <svg> (or <prefix:svg>): after a
// byte-order mark, white space, the XML declaration and processing
// instructions, comments and a doctype (its internal subset too), the first
// element's name.
bool RootIsSvg(const char* p, qsizetype n)
{
    qsizetype i = 0;
    if (n >= 3 && std::memcmp(p, "\xEF\xBB\xBF", 3) == 0)
        i = 3;
    auto startsWith = [&](const char* s) {
        const auto len = qsizetype(std::strlen(s));
        return i + len <= n && std::memcmp(p + i, s, std::size_t(len)) == 0;
    };
    auto skipPast = [&](const char* end) {
        const auto len = qsizetype(std::strlen(end));
        for (; i + len <= n; ++i)
            if (std::memcmp(p + i, end, std::size_t(len)) == 0) {
                i += len;
                return true;
            }
        return false;
    };
    while (i < n) {
        const char c = p[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            ++i;
        } else if (startsWith("<?")) {
            if (!skipPast("?>"))
                return false;
        } else if (startsWith("<!--")) {
            if (!skipPast("-->"))
                return false;
        } else if (startsWith("<!DOCTYPE")) {
            // Up to its '>', past an internal subset in brackets.
            int depth = 0;
            for (; i < n; ++i) {
                if (p[i] == '[')
                    ++depth;
                else if (p[i] == ']')
                    --depth;
                else if (p[i] == '>' && depth <= 0)
                    break;
            }
            if (i >= n)
                return false;
            ++i;
        } else if (c == '<') {
            qsizetype end = ++i;
            while (end < n && !std::strchr(" \t\r\n/>", p[end]))
                ++end;
            if (end >= n)
                return false;
            const QByteArray name = QByteArray::fromRawData(p + i, end - i);
            return name == "svg" || (name.endsWith(":svg") && name.size() > 4);
        } else {
            return false;
        }
    }
    return false;
}

// Inflates gzip-compressed bytes, at most `limit` bytes of them; false when
// the data is damaged or inflates beyond the limit. With `partial`, the
// first `limit` bytes are enough (for recognising the text).
bool Gunzip(const QByteArray& bytes, qsizetype limit, bool partial, QByteArray* out)
{
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK)
        return false;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.constData()));
    z.avail_in = uInt(std::min<qsizetype>(bytes.size(), 0x7FFFFFFF));
    out->clear();
    int status = Z_OK;
    while (status == Z_OK) {
        const qsizetype at = out->size();
        const qsizetype chunk = std::min<qsizetype>(64 * 1024, limit - at);
        if (chunk <= 0)
            break;
        out->resize(at + chunk);
        z.next_out = reinterpret_cast<Bytef*>(out->data() + at);
        z.avail_out = uInt(chunk);
        status = inflate(&z, Z_NO_FLUSH);
        out->resize(at + chunk - qsizetype(z.avail_out));
        if (status == Z_BUF_ERROR && z.avail_in == 0)
            break;  // the data ends early
    }
    inflateEnd(&z);
    if (partial)
        return status == Z_OK || status == Z_STREAM_END || status == Z_BUF_ERROR;
    return status == Z_STREAM_END;
}

struct GObjectUnref {
    void operator()(gpointer p) const { Rsvg().g_object_unref(p); }
};
struct SurfaceDestroy {
    void operator()(cairo_surface_t* s) const { Rsvg().cairo_surface_destroy(s); }
};
using Handle = std::unique_ptr<RsvgHandle, GObjectUnref>;
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDestroy>;


// Draws one band of the render into `data` (`rows` rows `stride` bytes
// apart): the drawing moved up by the band's top.
enum class Drawn { Yes, TooComplex, NoSurface };
Drawn DrawBand(RsvgHandle* handle, unsigned char* data, int stride, int width, int top, int rows,
               const RsvgRectangle& viewport)
{
    std::memset(data, 0, std::size_t(stride) * std::size_t(rows));
    Surface surface(Rsvg().cairo_image_surface_create_for_data(data, CAIRO_FORMAT_ARGB32, width, rows, stride));
    if (Rsvg().cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
        return Drawn::NoSurface;
    cairo_t* cr = Rsvg().cairo_create(surface.get());
    Rsvg().cairo_translate(cr, 0, -top);
    GError* error = nullptr;
    const bool drawn = Rsvg().rsvg_handle_render_document(handle, cr, &viewport, &error);
    Rsvg().cairo_destroy(cr);
    Rsvg().cairo_surface_flush(surface.get());
    if (error)
        Rsvg().g_error_free(error);
    // librsvg's limits (elements referenced, nesting) or a drawing it cannot render.
    return drawn ? Drawn::Yes : Drawn::TooComplex;
}

// Drawing is most of a large render's time, so a second thread draws every
// other band (the odd ones), with a handle of its own (librsvg and cairo
// draw separate handles on separate surfaces on separate threads), at most
// one band ahead of the reader, which sums them in order: while the reader
// draws band k, the second thread draws band k + 1 into its one slot.
class OddBands {
public:
    struct Band {
        const unsigned char* data = nullptr;  // null: not drawn
        Drawn drawn = Drawn::Yes;
    };

    OddBands(Handle handle, int bands, int bandRows, int height, int width, int stride,
             const RsvgRectangle& viewport, DecodeControl& control)
        : handle_(std::move(handle)), bands_(bands), bandRows_(bandRows), height_(height), width_(width),
          stride_(stride), viewport_(viewport), control_(control)
    {
        slot_.data.resize(std::size_t(stride) * std::size_t(bandRows));
        thread_ = std::thread(&OddBands::run, this);
    }
    ~OddBands()
    {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    OddBands(const OddBands&) = delete;
    OddBands& operator=(const OddBands&) = delete;

    // Waits for odd band `index`; then done(index) once it is summed.
    Band take(int index)
    {
        Slot& slot = slot_;
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return slot.band == index || ended_; });
        if (slot.band != index)
            return {};
        return {slot.drawn == Drawn::Yes ? slot.data.data() : nullptr, slot.drawn};
    }
    void done(int)
    {
        {
            std::lock_guard lock(mutex_);
            slot_.band = -1;
        }
        changed_.notify_all();
    }

private:
    struct Slot {
        int band = -1;  // the band it holds, or -1 while free
        Drawn drawn = Drawn::Yes;
        std::vector<unsigned char> data;
    };

    void run()
    {
        for (int index = 1; index < bands_; index += 2) {
            Slot& slot = slot_;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return slot.band < 0 || stop_; });
                if (stop_)
                    break;
            }
            const int top = index * bandRows_, rows = std::min(bandRows_, height_ - top);
            // Charged as the reader charges its own bands; a stopped decode
            // ends here.
            if (!control_.spend(std::int64_t(width_) * rows))
                break;
            const Drawn drawn = DrawBand(handle_.get(), slot.data.data(), stride_, width_, top, rows, viewport_);
            {
                std::lock_guard lock(mutex_);
                slot.band = index;
                slot.drawn = drawn;
            }
            changed_.notify_all();
            if (drawn != Drawn::Yes)
                break;
        }
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
        }
        changed_.notify_all();
    }

    Handle handle_;
    const int bands_, bandRows_, height_, width_, stride_;
    const RsvgRectangle viewport_;
    DecodeControl& control_;
    Slot slot_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stop_ = false, ended_ = false;
    std::thread thread_;
};

// A handle on the drawing's bytes alone (no base file: librsvg reads nothing
// outside them); null when librsvg cannot parse them.
Handle Load(const QByteArray& xml)
{
    GInputStream* stream = Rsvg().g_memory_input_stream_new_from_data(xml.constData(), xml.size(), nullptr);
    GError* error = nullptr;
    Handle handle(Rsvg().rsvg_handle_new_from_stream_sync(stream, nullptr, RSVG_HANDLE_FLAGS_NONE, nullptr, &error));
    Rsvg().g_object_unref(stream);
    if (error)
        Rsvg().g_error_free(error);
    return handle;
}

}  // namespace

bool LooksLikeSvg(const QByteArray& bytes)
{
    if (IsGzip(bytes)) {
        QByteArray text;
        return Gunzip(bytes, kSniffBytes, true, &text) && !IsGzip(text) && RootIsSvg(text.constData(), text.size());
    }
    return RootIsSvg(bytes.constData(), std::min(bytes.size(), kSniffBytes));
}

Picture ReadSvg(const QByteArray& bytes, const DecodeOptions& options)
{
    if (!LoadLibrsvg())
        return Refused("SVG drawings need librsvg (librsvg2-2), which cannot be loaded");
    PictureSink sink(options);
    DecodeControl& control = sink.control();
    control.setStage(0, 1);

    // The text (inflated first, within the budget) and librsvg's tree of it.
    HeldMemory text(control);
    QByteArray inflated;
    const QByteArray* xml = &bytes;
    if (IsGzip(bytes)) {
        // The inflated text is held beside its tree.
        const qsizetype room = qsizetype(std::min<std::int64_t>(control.memoryLeft() / (1 + kTreeBytesPerByte), 1 << 30));
        if (!Gunzip(bytes, room, false, &inflated))
            return inflated.size() >= room ? Refused("picture too large for its data") : Refused("damaged SVGZ data");
        if (IsGzip(inflated))
            return Refused("damaged SVGZ data");
        xml = &inflated;
    }
    // What drawing it will cost, counted from the text before librsvg reads
    // it; the walk stops once the elements' tree would be over the budget
    // (the walk's own memory, a few hundred bytes an element, is less).
    const std::int64_t heldText = xml == &inflated ? std::int64_t(xml->size()) : 0;
    const std::int64_t room = control.memoryLeft() - heldText - std::int64_t(xml->size()) * kTreeBytesPerByte;
    const Survey survey =
        SurveyDrawing(*xml, kMostReferenced, room > 0 ? std::uint64_t(room / kTreeBytesPerElement) : 0);
    if (survey.tooMany)
        return Refused("picture too large for its data");
    if (!survey.parsed)
        return Refused("damaged SVG data");
    if (survey.uses > kMostReferenced || survey.layerUnits > kMostLayerUnits || survey.dashes > kMostDashes ||
        survey.characters > kMostCharacters)
        return Refused("SVG drawing too complex to draw");
    const std::int64_t tree =
        std::int64_t(survey.elements) * kTreeBytesPerElement + std::int64_t(xml->size()) * kTreeBytesPerByte;
    if (!text.take(tree + heldText))
        return Stopped(control);
    Handle handle = Load(*xml);
    if (!handle)
        return Refused("damaged SVG data");

    // Its size: width and height in absolute units, else the viewBox's.
    double w = 0, h = 0;
    if (!Rsvg().rsvg_handle_get_intrinsic_size_in_pixels(handle.get(), &w, &h)) {
        gboolean hasWidth = false, hasHeight = false, hasViewBox = false;
        RsvgLength width{}, height{};
        RsvgRectangle viewBox{};
        Rsvg().rsvg_handle_get_intrinsic_dimensions(handle.get(), &hasWidth, &width, &hasHeight, &height, &hasViewBox, &viewBox);
        if (!hasViewBox)
            return Refused("SVG drawing without a size");
        w = viewBox.width, h = viewBox.height;
    }
    if (!(w > 0 && h > 0 && std::isfinite(w) && std::isfinite(h)))
        return Refused("SVG drawing without a size");
    // The render: kSvgRenderSide along the longer side, the other in
    // proportion. At kGridSide instead for a drawing with text (Pango and
    // FreeType refuse the font sizes of the large render: a letter of 4
    // units in a drawing of 64 is 528 pixels there), with layers, or whose
    // tree leaves less of the budget than the large render's bands, rows
    // and second thread hold (a drawing heavy in elements, gzip-compressed
    // to a few bytes each). A drawing with layers is rendered in one band,
    // its layer surfaces charged as held and their drawing as work, and
    // smaller where those surfaces would be more than its budget (never
    // below the largest icon's side).
    const bool layers = survey.layerUnits > 0;
    const double longer = std::max(w, h);
    auto renderAt = [&](int side) {
        return QSize(w >= h ? side : std::max(1, int(std::lround(side * w / longer))),
                     h > w ? side : std::max(1, int(std::lround(side * h / longer))));
    };
    int side = layers || survey.text || control.memoryLeft() < kLargeRenderBytes ? kGridSide : kSvgRenderSide;
    if (layers)
        for (int smaller : {kGridSide * 2 / 3, kGridSide / 2, kGridSide / 3})
            if ((std::int64_t(survey.surfaces) + 1) * renderAt(side).width() * renderAt(side).height() * 4 +
                    kAverageBytes > control.memoryLeft())
                side = smaller;
    const int renderW = renderAt(side).width(), renderH = renderAt(side).height();
    const std::int64_t renderPixels = std::int64_t(renderW) * renderH;
    HeldMemory layerSurfaces(control);
    if (layers && !layerSurfaces.take(std::int64_t(survey.surfaces) * renderPixels * 4))
        return Stopped(control);
    const std::int64_t layerWork = std::int64_t(survey.layerUnits) * renderPixels;
    // Embedded pictures, decoded whole by librsvg when drawn, and the text's
    // glyphs: held with the tree (so by each drawing thread's handle).
    const double glyphSide = survey.fontSize * std::max(renderW, renderH) / longer;
    const double glyphs = double(survey.characters) * std::max(1.0, (glyphSide / kGlyphSide) * (glyphSide / kGlyphSide));
    if (glyphs > kMostGlyphs)
        return Refused("SVG drawing too complex to draw");
    const std::int64_t drawnBytes =
        std::int64_t(survey.imagePixels) * 4 +
        std::int64_t(survey.characters) * (256 + std::int64_t(std::min(20480.0, glyphSide * glyphSide / 32)));
    if (!text.take(drawnBytes) || !control.spend(std::int64_t(survey.imagePixels)))
        return Stopped(control);

    const int bandRows =
        layers ? renderH : int(std::clamp<std::int64_t>(kBandBytes / (std::int64_t(renderW) * 4), 1, renderH));
    const int stride = Rsvg().cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, renderW);
    if (stride <= 0 || !sink.start(QSize(renderW, renderH), true, std::size_t(renderW) * 4))
        return sink.notStarted();
    // Each band is drawn straight into one of the average's buffers and
    // summed there as a block, on the second thread while the next band is
    // drawn into another (the average charges them). A render no larger than
    // the grid (a drawing with layers) has as many grid rows as rows, whose
    // sums for a whole band would be more than the band: its bands are drawn
    // into a surface of their own and summed a row at a time.
    AreaAverage& average = sink.average();
    const std::size_t bandBytes = std::size_t(stride) * std::size_t(bandRows);
    const bool blocks = average.openBytes(std::uint32_t(bandRows)) <= std::int64_t(bandBytes);
    HeldMemory band(control);
    std::vector<unsigned char> own;
    if (blocks) {
        if (!average.useBlocks<pixel::Argb32Premultiplied>(bandBytes, std::uint32_t(bandRows)))
            return control.stopped() ? Stopped(control) : Refused("out of memory");
    } else {
        if (!band.take(std::int64_t(bandBytes)))
            return Stopped(control);
        own.resize(bandBytes);
    }
    const RsvgRectangle viewport{0, 0, double(renderW), double(renderH)};
    const int bands = (renderH + bandRows - 1) / bandRows;
    // The second thread, with a handle, a tree and a band of its own,
    // where they can be had: started once the first band is drawn, so that a
    // drawing librsvg refuses (its limits are met in every band) is drawn
    // once, not twice at once.
    HeldMemory helperMemory(control);
    std::unique_ptr<OddBands> odd;
    auto startHelper = [&] {
        if (!blocks || bands < 4 || std::thread::hardware_concurrency() < 2 ||
            !helperMemory.take(tree + drawnBytes + std::int64_t(bandBytes)))
            return;
        if (Handle second = Load(*xml)) {
            try {
                odd = std::make_unique<OddBands>(std::move(second), bands, bandRows, renderH, renderW, stride, viewport,
                                                 control);
            } catch (const std::system_error&) {
                // No thread to be had: every band drawn here.
            }
        }
    };
    for (int index = 0, top = 0; top < renderH; ++index, top += bandRows) {
        const int rows = std::min(bandRows, renderH - top);
        if (index == 1)
            startHelper();
        Drawn drawn = Drawn::Yes;
        const unsigned char* data = nullptr;
        if (odd && index % 2 == 1) {
            const OddBands::Band band = odd->take(index);
            if (!band.data && band.drawn == Drawn::Yes)
                return Stopped(control);
            data = band.data;
            drawn = band.drawn;
        } else {
            // Drawing the band is a step a pixel (summing it is the average's).
            if (!control.spend(std::int64_t(renderW) * rows + layerWork))
                return Stopped(control);
            unsigned char* into = blocks ? average.row() : own.data();
            drawn = DrawBand(handle.get(), into, stride, renderW, top, rows, viewport);
            data = into;
        }
        if (drawn == Drawn::NoSurface)
            return Refused("out of memory");
        if (drawn == Drawn::TooComplex)
            return Refused("SVG drawing too complex to draw");
        if (blocks) {
            average.addBlock<pixel::Argb32Premultiplied>(data, std::size_t(stride), 0, std::uint32_t(top),
                                                         std::uint32_t(renderW), std::uint32_t(rows));
            control.progress(double(top + rows) / renderH);
        } else {
            for (int r = 0; r < rows; ++r)
                average.addRow<pixel::Argb32Premultiplied>(data + std::size_t(r) * std::size_t(stride));
        }
        if (odd && index % 2 == 1)
            odd->done(index);
        if (sink.stopped())
            return Stopped(control);
    }
    return sink.finish();
}
