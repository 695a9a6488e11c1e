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

#include <QHash>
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
// What librsvg holds for a drawing's text (the text, its XML tree and the
// elements made from it): a few times the text. Charged before it is loaded.
constexpr std::int64_t kTreeBytesPerByte = 4;
// librsvg 2.54 draws every layer (an element or group with `opacity`, a
// filter, a mask, a blend mode) on a surface the size of the whole render,
// not of the band being drawn, and again for every band: a drawing that names
// any of them is rendered at kGridSide, where such surfaces are a few
// megabytes, and a few of them are charged as held.
constexpr std::int64_t kLayerSurfaces = 4;

bool UsesLayers(const QByteArray& xml)
{
    if (xml.contains("filter") || xml.contains("mask") || xml.contains("mix-blend-mode"))
        return true;
    // `opacity` as an attribute or a property, not fill-, stroke- or
    // stop-opacity (which colour a shape and need no layer).
    for (qsizetype at = xml.indexOf("opacity"); at >= 0; at = xml.indexOf("opacity", at + 7))
        if (at == 0 || !std::strchr("-abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_", xml[at - 1]))
            return true;
    return false;
}

// librsvg stops a render once it has reached this many elements through
// references (each `use` is one): a drawing built as nested `use` (ten of the
// level below, nine levels deep) is refused only after half a million of
// them are drawn, seconds inside one band where 取消 cannot reach.
constexpr std::uint64_t kMostReferenced = 500000;

// How many `use` elements drawing the document instantiates: each counts
// once, with what its target instantiates in turn. Content that is not drawn
// where it stands (defs, symbols, clip paths, masks, patterns, markers,
// gradients, filters; display="none") counts only through a `use`; a
// reference in a cycle or to no element counts nothing, as librsvg draws
// nothing for it. So the count is never more than librsvg's, and a drawing
// that counts more than kMostReferenced is one librsvg would refuse too.
// Stops counting past `limit`. 0 where the text does not parse here.
std::uint64_t UsesDrawn(const QByteArray& xml, std::uint64_t limit)
{
    struct Element {
        bool drawn = true;   // drawn where it stands
        int target = -1;     // a `use`: the element it draws
        std::vector<int> children;
    };
    std::vector<Element> elements;
    QHash<QString, int> ids;
    std::vector<std::pair<int, QString>> uses;  // element, the id it names
    std::vector<int> open;
    QXmlStreamReader reader(xml);
    static const QSet<QString> hidden = {"defs", "symbol", "clipPath", "mask", "pattern", "marker",
                                         "linearGradient", "radialGradient", "filter"};
    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        if (token == QXmlStreamReader::StartElement) {
            const int index = int(elements.size());
            elements.emplace_back();
            if (!open.empty())
                elements[std::size_t(open.back())].children.push_back(index);
            open.push_back(index);
            const QXmlStreamAttributes attributes = reader.attributes();
            const QString name = reader.name().toString();
            elements.back().drawn = !hidden.contains(name) && attributes.value("display") != QLatin1String("none");
            if (const QString id = attributes.value("id").toString(); !id.isEmpty())
                ids.insert(id, index);
            if (name == QLatin1String("use")) {
                QString href;
                for (const QXmlStreamAttribute& a : attributes)
                    if (a.name() == QLatin1String("href"))
                        href = a.value().toString();
                if (href.startsWith('#'))
                    uses.emplace_back(index, href.mid(1));
            }
        } else if (token == QXmlStreamReader::EndElement) {
            open.pop_back();
        }
    }
    if (reader.hasError() || elements.empty())
        return 0;
    for (const auto& [use, id] : uses)
        elements[std::size_t(use)].target = ids.value(id, -1);
    // What drawing each element instantiates, after what it reaches: by an
    // explicit stack, as the nesting and the chains of `use` may be deep.
    enum : std::uint8_t { kNew, kOpen, kDone };
    std::vector<std::uint8_t> state(elements.size(), kNew);
    std::vector<std::uint64_t> count(elements.size(), 0);
    auto reached = [&](int e, auto each) {
        const Element& element = elements[std::size_t(e)];
        if (element.target >= 0)
            each(element.target, true);
        for (int c : element.children)
            if (elements[std::size_t(c)].drawn)
                each(c, false);
    };
    std::vector<int> stack{0};
    while (!stack.empty()) {
        const int e = stack.back();
        if (state[std::size_t(e)] == kNew) {
            state[std::size_t(e)] = kOpen;
            reached(e, [&](int next, bool) {
                if (state[std::size_t(next)] == kNew)
                    stack.push_back(next);
            });
            continue;
        }
        stack.pop_back();
        if (state[std::size_t(e)] == kDone)
            continue;
        std::uint64_t n = 0;
        reached(e, [&](int next, bool throughUse) {
            // An element still open is in a cycle through this one: nothing.
            if (state[std::size_t(next)] == kDone)
                n = std::min(limit + 1, n + count[std::size_t(next)] + (throughUse ? 1 : 0));
        });
        count[std::size_t(e)] = n;
        state[std::size_t(e)] = kDone;
    }
    return count[0];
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
    void done(int index)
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
        const qsizetype room = qsizetype(std::min<std::int64_t>(control.memoryLeft() / (1 + kTreeBytesPerByte), 1 << 30));
        if (!Gunzip(bytes, room, false, &inflated))
            return inflated.size() >= room ? Refused("picture too large for its data") : Refused("damaged SVGZ data");
        if (IsGzip(inflated))
            return Refused("damaged SVGZ data");
        xml = &inflated;
    }
    if (!text.take(std::int64_t(xml->size()) * (kTreeBytesPerByte + (xml == &inflated ? 1 : 0))))
        return Stopped(control);

    Handle handle = Load(*xml);
    if (!handle)
        return Refused("damaged SVG data");
    if (UsesDrawn(*xml, kMostReferenced) > kMostReferenced)
        return Refused("SVG drawing too complex to draw");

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
    // proportion; kGridSide for a drawing with layers.
    const bool layers = UsesLayers(*xml);
    const int side = layers ? kGridSide : kSvgRenderSide;
    const double longer = std::max(w, h);
    const int renderW = w >= h ? side : std::max(1, int(std::lround(side * w / longer)));
    const int renderH = h > w ? side : std::max(1, int(std::lround(side * h / longer)));
    HeldMemory layerSurfaces(control);
    if (layers && !layerSurfaces.take(kLayerSurfaces * renderW * renderH * 4))
        return Stopped(control);

    const int bandRows = int(std::clamp<std::int64_t>(kBandBytes / (std::int64_t(renderW) * 4), 1, renderH));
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
            !helperMemory.take(std::int64_t(xml->size()) * kTreeBytesPerByte + std::int64_t(bandBytes)))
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
            if (!control.spend(std::int64_t(renderW) * rows))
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
