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

#include <QByteArrayView>
#include <QRect>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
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
    X(cairo_surface_flush) X(cairo_create) X(cairo_translate) X(cairo_scale) X(cairo_destroy)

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
// A tile of the large render (Tiling, below): 256 KiB.
constexpr int kSvgTileSide = 256;
// The longest text a drawing may inflate to (a .svgz): more than any
// drawing's, and as much as one piece of memory holds for librsvg's parser.
constexpr qsizetype kMaxInflatedBytes = qsizetype(1) << 30;

// What decides the render's side, found in the text. Text: Pango and
// FreeType cannot make the font sizes of the large render (a letter of 4
// units in a drawing of 64 is 528 pixels there). Layers (group `opacity`, a
// filter, a mask, a blend mode, isolation): librsvg 2.54 draws each on a
// surface the size of the whole render, whatever part of it is being drawn,
// and again for every tile, and a filter on several more. A word in a comment
// or a name counts as well; it only renders the drawing at a smaller side.
struct Kind {
    bool text = false, layers = false;
};

Kind KindOf(QByteArrayView xml)
{
    Kind k;
    k.text = xml.contains("<text") || xml.contains(":text");
    k.layers = xml.contains("filter") || xml.contains("mask") || xml.contains("mix-blend-mode") ||
               xml.contains("isolation");
    // `opacity` of an element or a group, not the fill-, stroke-, stop- or
    // flood-opacity of a paint.
    for (qsizetype at = xml.indexOf("opacity"); at >= 0 && !k.layers; at = xml.indexOf("opacity", at + 1))
        k.layers = at == 0 || xml[at - 1] != '-';
    return k;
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


// Where the drawing lies on the render: librsvg fits the drawing into
// `viewport`, whose sides are in the drawing's own proportions (librsvg
// would otherwise leave a strip of the render empty on two sides and draw
// the drawing a little narrower between them), and cairo stretches that by
// the last fraction of a pixel onto the whole render, as the icons stretch
// the render onto their squares.
struct Placement {
    RsvgRectangle viewport{};
    double scaleX = 1, scaleY = 1;
};

// The render in tiles, left to right in bands from the top, for the
// average to sum each where it lies (AreaAverage::addBlock). Tiles, not bands
// of whole rows: cairo hands a gradient to pixman with its matrix in 16.16
// fixed point, true only at the middle of the part being drawn, and a
// gradient in a shape's own units (SVG's default) has entries of one over
// its width in pixels, a step of 2^-17 off. Across a band of the whole
// render (8448 pixels) that moved a gradient by up to 3 % of its length at
// its ends (a ramp of alpha 255 to 77 came out 232 where it is 235); across a
// tile of 256, by a tenth of a percent (33 x 33 tiles, drawn in about the
// time of 136 bands).
struct Tiling {
    int renderW = 0, renderH = 0, tileW = 0, tileH = 0, across = 0, count = 0;

    Tiling(int w, int h, int side)
        : renderW(w), renderH(h), tileW(std::min(side, w)), tileH(std::min(side, h)), across((w + tileW - 1) / tileW),
          count(across * ((h + tileH - 1) / tileH))
    {
    }
    QRect operator[](int index) const
    {
        const int left = index % across * tileW, top = index / across * tileH;
        return {left, top, std::min(tileW, renderW - left), std::min(tileH, renderH - top)};
    }
};

// Draws one tile of the render into `data` (rows `stride` bytes apart): the
// drawing moved up and left by the tile's place.
enum class Drawn { Yes, NotDrawn, NoMemory };
Drawn DrawTile(RsvgHandle* handle, unsigned char* data, int stride, const QRect& tile, const Placement& at)
{
    std::memset(data, 0, std::size_t(stride) * std::size_t(tile.height()));
    Surface surface(
        Rsvg().cairo_image_surface_create_for_data(data, CAIRO_FORMAT_ARGB32, tile.width(), tile.height(), stride));
    if (Rsvg().cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
        return Drawn::NoMemory;
    cairo_t* cr = Rsvg().cairo_create(surface.get());
    Rsvg().cairo_translate(cr, -tile.left(), -tile.top());
    Rsvg().cairo_scale(cr, at.scaleX, at.scaleY);
    GError* error = nullptr;
    const bool drawn = Rsvg().rsvg_handle_render_document(handle, cr, &at.viewport, &error);
    Rsvg().cairo_destroy(cr);
    Rsvg().cairo_surface_flush(surface.get());
    // librsvg's limits (elements referenced, nesting), a surface it could not
    // have, or a drawing it cannot render: librsvg says which only in words.
    const bool memory = error && error->message && std::strstr(error->message, "memory");
    if (error)
        Rsvg().g_error_free(error);
    return drawn ? Drawn::Yes : memory ? Drawn::NoMemory : Drawn::NotDrawn;
}

// Drawing is most of a large render's time, so a second thread draws every
// other tile (the odd ones), with a handle of its own (librsvg and cairo
// draw separate handles on separate surfaces on separate threads), at most
// one tile ahead of the reader, which sums them in order: while the reader
// draws tile k, the second thread draws tile k + 1 into its one slot.
class OddTiles {
public:
    struct Tile {
        const unsigned char* data = nullptr;  // null: not drawn
        Drawn drawn = Drawn::Yes;
    };

    OddTiles(Handle handle, const Tiling& tiling, int stride, const Placement& at, DecodeControl& control)
        : handle_(std::move(handle)), tiling_(tiling), stride_(stride), at_(at), control_(control)
    {
        slot_.data.resize(std::size_t(stride) * std::size_t(tiling.tileH));
        thread_ = std::thread(&OddTiles::run, this);
    }
    ~OddTiles()
    {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    OddTiles(const OddTiles&) = delete;
    OddTiles& operator=(const OddTiles&) = delete;

    // Waits for odd tile `index`; then done() once it is summed.
    Tile take(int index)
    {
        Slot& slot = slot_;
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return slot.tile == index || ended_; });
        if (slot.tile != index)
            return {};
        return {slot.drawn == Drawn::Yes ? slot.data.data() : nullptr, slot.drawn};
    }
    void done()
    {
        {
            std::lock_guard lock(mutex_);
            slot_.tile = -1;
        }
        changed_.notify_all();
    }

private:
    struct Slot {
        int tile = -1;  // the tile it holds, or -1 while free
        Drawn drawn = Drawn::Yes;
        std::vector<unsigned char> data;
    };

    void run()
    {
        for (int index = 1; index < tiling_.count; index += 2) {
            Slot& slot = slot_;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return slot.tile < 0 || stop_; });
                if (stop_)
                    break;
            }
            // A cancelled decode ends here.
            if (control_.stopped())
                break;
            const Drawn drawn = DrawTile(handle_.get(), slot.data.data(), stride_, tiling_[index], at_);
            {
                std::lock_guard lock(mutex_);
                slot.tile = index;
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
    const Tiling tiling_;
    const int stride_;
    const Placement at_;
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
        return Refused("缺少 librsvg（librsvg2-2），无法读取 SVG 图形");
    PictureSink sink(options);
    DecodeControl& control = sink.control();
    control.setStage(0, 1);

    // The text, inflated first, and librsvg's tree of it.
    QByteArray inflated;
    const QByteArray* xml = &bytes;
    if (IsGzip(bytes)) {
        try {
            if (!Gunzip(bytes, kMaxInflatedBytes, false, &inflated))
                return inflated.size() >= kMaxInflatedBytes ? BeyondFormat("解压后的图形超过 1 GiB")
                                                             : Refused(why::kDamaged);
        } catch (const std::bad_alloc&) {
            return OutOfMemory();
        }
        if (IsGzip(inflated))
            return Refused(why::kDamaged);
        xml = &inflated;
    }
    if (control.stopped())
        return Stopped(control);
    const Kind kind = KindOf(*xml);
    Handle handle = Load(*xml);
    if (!handle)
        return Refused(why::kDamaged);

    // Its size: width and height in absolute units, else the viewBox's.
    double w = 0, h = 0;
    if (!Rsvg().rsvg_handle_get_intrinsic_size_in_pixels(handle.get(), &w, &h)) {
        gboolean hasWidth = false, hasHeight = false, hasViewBox = false;
        RsvgLength width{}, height{};
        RsvgRectangle viewBox{};
        Rsvg().rsvg_handle_get_intrinsic_dimensions(handle.get(), &hasWidth, &width, &hasHeight, &height, &hasViewBox, &viewBox);
        if (!hasViewBox)
            return Refused("SVG 图形没有尺寸");
        w = viewBox.width, h = viewBox.height;
    }
    if (!(w > 0 && h > 0 && std::isfinite(w) && std::isfinite(h)))
        return Refused("SVG 图形没有尺寸");
    // The render: kSvgRenderSide along the longer side, the other in
    // proportion; kLayeredRenderSide for a drawing with layers, kGridSide for
    // a drawing with text.
    const int side = kind.text ? kGridSide : kind.layers ? kLayeredRenderSide : kSvgRenderSide;
    const double longer = std::max(w, h);
    const int renderW = w >= h ? side : std::max(1, int(std::lround(side * w / longer)));
    const int renderH = h > w ? side : std::max(1, int(std::lround(side * h / longer)));
    Placement at;
    at.viewport = {0, 0, w >= h ? double(renderW) : renderH * w / h, h > w ? double(renderH) : renderW * h / w};
    at.scaleX = renderW / at.viewport.width;
    at.scaleY = renderH / at.viewport.height;

    // A drawing with layers in one tile: librsvg's layer surfaces are the
    // whole render whatever the tile, so one draws them once. A drawing with
    // text too: Pango lays its text out again for every tile.
    const Tiling tiling(renderW, renderH, side == kSvgRenderSide ? kSvgTileSide : std::max(renderW, renderH));
    const int stride = Rsvg().cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, tiling.tileW);
    if (stride <= 0 || !sink.start(QSize(renderW, renderH), true, std::size_t(renderW) * 4))
        return sink.notStarted();
    // Each tile is drawn straight into one of the average's buffers and
    // summed there as a block, on the second thread while the next tile is
    // drawn into another. A render in one tile is drawn into a surface of its
    // own and summed a row at a time.
    AreaAverage& average = sink.average();
    const std::size_t tileBytes = std::size_t(stride) * std::size_t(tiling.tileH);
    const bool blocks = tiling.count > 1;
    std::vector<unsigned char> own;
    try {
        if (!blocks)
            own.resize(tileBytes);
    } catch (const std::bad_alloc&) {
        return OutOfMemory();
    }
    if (blocks && !average.useBlocks<pixel::Argb32Premultiplied>(tileBytes, std::uint32_t(tiling.tileH)))
        return control.stopped() ? Stopped(control) : OutOfMemory();
    // The second thread, with a handle and a tile of its own, started once
    // the first tile is drawn, so that a drawing librsvg refuses (its limits
    // are met in every tile) is drawn once, not twice at once.
    std::unique_ptr<OddTiles> odd;
    auto startHelper = [&] {
        if (!blocks || tiling.count < 4 || std::thread::hardware_concurrency() < 2)
            return;
        if (Handle second = Load(*xml)) {
            try {
                odd = std::make_unique<OddTiles>(std::move(second), tiling, stride, at, control);
            } catch (const std::system_error&) {
                // No thread to be had: every tile drawn here.
            } catch (const std::bad_alloc&) {
            }
        }
    };
    for (int index = 0; index < tiling.count; ++index) {
        const QRect tile = tiling[index];
        if (index == 1)
            startHelper();
        Drawn drawn = Drawn::Yes;
        const unsigned char* data = nullptr;
        if (odd && index % 2 == 1) {
            const OddTiles::Tile drawnThere = odd->take(index);
            if (!drawnThere.data && drawnThere.drawn == Drawn::Yes)
                return Stopped(control);
            data = drawnThere.data;
            drawn = drawnThere.drawn;
        } else {
            if (control.stopped())
                return Stopped(control);
            unsigned char* into = blocks ? average.row() : own.data();
            drawn = DrawTile(handle.get(), into, stride, tile, at);
            data = into;
        }
        if (drawn == Drawn::NoMemory)
            return OutOfMemory();
        if (drawn == Drawn::NotDrawn)
            return Refused("超出 librsvg 的上限：图形过于复杂，无法绘制", DecodeFailure::BeyondLimits);
        if (blocks) {
            average.addBlock<pixel::Argb32Premultiplied>(data, std::size_t(stride), std::uint32_t(tile.left()),
                                                         std::uint32_t(tile.top()), std::uint32_t(tile.width()),
                                                         std::uint32_t(tile.height()));
            control.progress(double(index + 1) / tiling.count);
        } else {
            for (int r = 0; r < tile.height(); ++r)
                average.addRow<pixel::Argb32Premultiplied>(data + std::size_t(r) * std::size_t(stride));
        }
        if (odd && index % 2 == 1)
            odd->done();
        if (sink.stopped())
            return Stopped(control);
    }
    return sink.finish();
}
