#include "picture/heif_reader.h"

#include "picture/decode_control.h"
#include "picture/isobmff.h"
#include "picture/reader.h"

#include <libheif/heif.h>

#include <QImage>
#include <QTransform>

#include <dlfcn.h>

#include <algorithm>
#include <bit>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace {

// Only these of libheif's functions are used, each looked up once.
#define VANTREL_HEIF_FUNCTIONS(X)                                                                          \
    X(heif_init) X(heif_context_alloc) X(heif_context_free) X(heif_context_read_from_memory_without_copy)  \
    X(heif_context_set_maximum_image_size_limit) X(heif_context_set_max_decoding_threads)                  \
    X(heif_context_get_primary_image_handle) X(heif_context_get_primary_image_ID) X(heif_image_handle_release) \
    X(heif_image_handle_get_width) X(heif_image_handle_get_height) X(heif_image_handle_get_ispe_width)     \
    X(heif_image_handle_get_ispe_height) X(heif_image_handle_has_alpha_channel)                            \
    X(heif_image_handle_is_premultiplied_alpha) X(heif_image_handle_get_luma_bits_per_pixel)              \
    X(heif_decoding_options_alloc) X(heif_decoding_options_free) X(heif_decode_image) X(heif_image_release) \
    X(heif_image_get_width) X(heif_image_get_height) X(heif_image_get_plane)                               \
    X(heif_image_get_bits_per_pixel_range)

struct Libheif {
#define VANTREL_HEIF_POINTER(name) decltype(&::name) name = nullptr;
    VANTREL_HEIF_FUNCTIONS(VANTREL_HEIF_POINTER)
#undef VANTREL_HEIF_POINTER
};

// The library, or null where it cannot be loaded. Never unloaded, nor
// heif_deinit'ed: heif_init loads the plugins of libheif's plugin folder
// (files), which must happen before the decoding process gives up files.
const Libheif* Load()
{
    static const Libheif* const loaded = []() -> const Libheif* {
        void* handle = dlopen(VANTREL_HEIF_SONAME, RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            return nullptr;
        static Libheif lib;
        bool all = true;
#define VANTREL_HEIF_LOOKUP(name)                                          \
    lib.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name)); \
    all = all && lib.name;
        VANTREL_HEIF_FUNCTIONS(VANTREL_HEIF_LOOKUP)
#undef VANTREL_HEIF_LOOKUP
        if (!all || lib.heif_init(nullptr).code != heif_error_Ok)
            return nullptr;
        return &lib;
    }();
    return loaded;
}

struct ContextFree {
    const Libheif* lib;
    void operator()(heif_context* c) const { lib->heif_context_free(c); }
};
struct HandleRelease {
    const Libheif* lib;
    void operator()(heif_image_handle* h) const { lib->heif_image_handle_release(h); }
};
struct ImageRelease {
    const Libheif* lib;
    void operator()(heif_image* i) const { lib->heif_image_release(i); }
};
struct OptionsFree {
    const Libheif* lib;
    void operator()(heif_decoding_options* o) const { lib->heif_decoding_options_free(o); }
};

// libheif's reasons; a file cut short, by its boxes too (isobmff.h).
Picture RefusedFor(const heif_error& error, const QByteArray& bytes)
{
    if (error.code == heif_error_Memory_allocation_error)
        return OutOfMemory();
    if (error.subcode == heif_suberror_End_of_data || isobmff::EndsEarly(bytes))
        return Refused(why::kIncomplete);
    if (error.code == heif_error_Unsupported_feature || error.code == heif_error_Unsupported_filetype)
        return Refused("不支持的 HEIF 类型");
    return Refused(why::kDamaged);
}

// libheif's progress, a tile at a time: reported where libheif reports it
// on the decoding thread (its tile threads report too).
struct Progress {
    DecodeControl* control;
    std::thread::id decoding;
    int tiles = 0;
};
void OnStart(heif_progress_step, int max, void* user) { static_cast<Progress*>(user)->tiles = max; }
void OnProgress(heif_progress_step, int done, void* user)
{
    auto* p = static_cast<Progress*>(user);
    if (p->tiles > 0 && std::this_thread::get_id() == p->decoding)
        p->control->progress(double(done) / p->tiles);
}
void OnEnd(heif_progress_step, void*) {}

// The EXIF orientation (reader.h, Upright) that turns the primary picture
// upright, from its `irot` (quarter turns anticlockwise) and `imir` (0: top
// and bottom exchanged, 1: left and right) in the order its properties list
// them, as libheif applies them; none where libheif is to apply the
// picture's transformations itself: a crop (`clap`), which the average
// cannot take, or properties that cannot be followed. The orientation is
// the one whose Upright does to a small picture of distinct pixels what the
// turns and mirrors do.
std::optional<int> OwnOrientation(const QByteArray& bytes, heif_item_id id)
{
    const auto properties = isobmff::ItemProperties(bytes, id);
    if (!properties)
        return std::nullopt;
    QImage labels(3, 2, QImage::Format_RGB32);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            labels.setPixel(x, y, qRgb(x, y, 0));
    QImage turned = labels;
    for (const isobmff::Property& p : *properties) {
        if (p.type == "clap")
            return std::nullopt;
        if (p.type == "irot" && !p.body.isEmpty())
            turned = turned.transformed(QTransform().rotate(-90.0 * (p.body[0] & 3)));
        else if (p.type == "imir" && !p.body.isEmpty())
            turned = p.body[0] & 1 ? turned.mirrored(true, false) : turned.mirrored(false, true);
    }
    for (int orientation = 1; orientation <= 8; ++orientation)
        if (Upright(labels, orientation) == turned)
            return orientation;
    return std::nullopt;
}

}  // namespace

bool LoadHeifLibrary() { return Load() != nullptr; }

bool LooksLikeHeic(const QByteArray& bytes) { return isobmff::KindOf(bytes) == isobmff::Kind::Heif; }

Picture ReadHeic(const QByteArray& bytes, const DecodeOptions& options)
{
    const Libheif* lib = Load();
    if (!lib)
        return Refused("无法加载 HEIF 解码库");
    // The decoded picture's rows are summed where libheif wrote them, so it
    // is made before the sink and outlives it.
    std::unique_ptr<heif_image, ImageRelease> image(nullptr, ImageRelease{lib});
    std::unique_ptr<heif_context, ContextFree> context(lib->heif_context_alloc(), ContextFree{lib});
    if (!context)
        return OutOfMemory();
    // The program's own limit on a side stands in for libheif's (32768).
    lib->heif_context_set_maximum_image_size_limit(context.get(), kMaxPictureSide);
    lib->heif_context_set_max_decoding_threads(context.get(), DecoderThreads());
    if (const heif_error e = lib->heif_context_read_from_memory_without_copy(context.get(), bytes.constData(),
                                                                           std::size_t(bytes.size()), nullptr);
        e.code != heif_error_Ok)
        return RefusedFor(e, bytes);
    heif_image_handle* primary = nullptr;
    if (const heif_error e = lib->heif_context_get_primary_image_handle(context.get(), &primary); e.code != heif_error_Ok)
        return RefusedFor(e, bytes);
    const std::unique_ptr<heif_image_handle, HandleRelease> handle(primary, HandleRelease{lib});

    // Turned and mirrored as the other readers turn theirs: the picture as
    // stored is averaged and only the small results are turned upright
    // (libheif would turn the whole picture).
    // (The size as stored is its ispe property's: without one, libheif is
    // left to it.)
    heif_item_id id = 0;
    std::optional<int> orientation =
        lib->heif_context_get_primary_image_ID(context.get(), &id).code == heif_error_Ok ? OwnOrientation(bytes, id)
                                                                                          : std::nullopt;
    if (lib->heif_image_handle_get_ispe_width(primary) <= 0 || lib->heif_image_handle_get_ispe_height(primary) <= 0)
        orientation.reset();
    // The container only: the size as stored (or, where libheif turns it,
    // upright), depth and alpha, before any pixel.
    const int w = orientation ? lib->heif_image_handle_get_ispe_width(primary) : lib->heif_image_handle_get_width(primary);
    const int h = orientation ? lib->heif_image_handle_get_ispe_height(primary) : lib->heif_image_handle_get_height(primary);
    if (w <= 0 || h <= 0)
        return Refused(why::kDamaged);
    if (w > kMaxPictureSide || h > kMaxPictureSide)
        return TooLarge();
    const bool alpha = lib->heif_image_handle_has_alpha_channel(primary);
    const bool premultiplied = alpha && lib->heif_image_handle_is_premultiplied_alpha(primary);
    const bool deep = lib->heif_image_handle_get_luma_bits_per_pixel(primary) > 8;
    const int channels = alpha ? 4 : 3;
    const std::size_t rowBytes = std::size_t(w) * std::size_t(channels) * (deep ? 2 : 1);

    PictureSink sink(options);
    DecodeControl& control = sink.control();
    if (!sink.start(QSize(w, h), alpha, rowBytes))
        return sink.notStarted();
    const double from = control.stageFrom(), to = control.stageTo();
    control.setStage(from, from + (to - from) * 0.9);

    constexpr bool little = std::endian::native == std::endian::little;
    const heif_chroma chroma = !deep ? (alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB)
                               : little ? (alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
                                        : (alpha ? heif_chroma_interleaved_RRGGBBAA_BE : heif_chroma_interleaved_RRGGBB_BE);
    const std::unique_ptr<heif_decoding_options, OptionsFree> decoding(lib->heif_decoding_options_alloc(),
                                                                      OptionsFree{lib});
    if (!decoding)
        return OutOfMemory();
    Progress progress{&control, std::this_thread::get_id()};
    decoding->start_progress = &OnStart;
    decoding->on_progress = &OnProgress;
    decoding->end_progress = &OnEnd;
    decoding->progress_user_data = &progress;
    decoding->convert_hdr_to_8bit = 0;
    decoding->ignore_transformations = orientation.has_value();
    heif_image* decoded = nullptr;
    const heif_error e = lib->heif_decode_image(primary, &decoded, heif_colorspace_RGB, chroma, decoding.get());
    image.reset(decoded);
    if (sink.stopped())
        return Stopped(control);
    if (e.code != heif_error_Ok || !decoded)
        return RefusedFor(e, bytes);
    if (lib->heif_image_get_width(decoded, heif_channel_interleaved) != w ||
        lib->heif_image_get_height(decoded, heif_channel_interleaved) != h)
        return Refused(why::kDamaged);
    int stride = 0;
    std::uint8_t* plane = lib->heif_image_get_plane(decoded, heif_channel_interleaved, &stride);
    const int bits = lib->heif_image_get_bits_per_pixel_range(decoded, heif_channel_interleaved);
    if (!plane || stride < 0 || std::size_t(stride) < rowBytes || (deep && (bits <= 8 || bits > 16)))
        return Refused(why::kDamaged);
    control.setStage(from + (to - from) * 0.9, to);

    const std::vector<std::uint16_t> stretch = deep ? StretchTable16(bits) : std::vector<std::uint16_t>();
    AreaAverage& average = sink.average();
    for (int y = 0; y < h; ++y) {
        if (sink.stopped())
            return Stopped(control);
        std::uint8_t* row = plane + std::size_t(stride) * std::size_t(y);
        if (deep) {
            // Native samples (the byte order asked for), stretched in place.
            auto* p = reinterpret_cast<std::uint16_t*>(row);
            for (std::size_t i = 0; i < std::size_t(w) * std::size_t(channels); ++i)
                p[i] = stretch[std::min<std::size_t>(p[i], stretch.size() - 1)];
            if (premultiplied)
                average.addKeptRow<pixel::Rgba16Premultiplied>(row);
            else if (alpha)
                average.addKeptRow<pixel::Rgba64>(row);
            else
                average.addKeptRow<pixel::Rgb16>(row);
        } else if (premultiplied) {
            average.addKeptRow<pixel::Rgba8Premultiplied>(row);
        } else if (alpha) {
            average.addKeptRow<pixel::Rgba8>(row);
        } else {
            average.addKeptRow<pixel::Rgb8>(row);
        }
    }
    return sink.finish(orientation.value_or(1));
}
