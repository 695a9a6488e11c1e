#include "picture/avif_reader.h"

#include "picture/decode_control.h"
#include "picture/isobmff.h"
#include "picture/reader.h"

#include <avif/avif.h>

#include <dlfcn.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

// Only these of libavif's functions are used, each looked up once.
#define VANTREL_AVIF_FUNCTIONS(X)                                                                      \
    X(avifDecoderCreate) X(avifDecoderDestroy) X(avifDecoderSetIOMemory) X(avifDecoderParse)           \
    X(avifDecoderNextImage) X(avifImageCreateEmpty) X(avifImageDestroy) X(avifImageSetViewRect)        \
    X(avifRGBImageSetDefaults) X(avifImageYUVToRGB)

struct Libavif {
#define VANTREL_AVIF_POINTER(name) decltype(&::name) name = nullptr;
    VANTREL_AVIF_FUNCTIONS(VANTREL_AVIF_POINTER)
#undef VANTREL_AVIF_POINTER
};

// The library, or null where it cannot be loaded. Never unloaded.
const Libavif* Load()
{
    static const Libavif* const loaded = []() -> const Libavif* {
        void* handle = dlopen(VANTREL_AVIF_SONAME, RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            return nullptr;
        static Libavif lib;
        bool all = true;
#define VANTREL_AVIF_LOOKUP(name)                                          \
    lib.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name)); \
    all = all && lib.name;
        VANTREL_AVIF_FUNCTIONS(VANTREL_AVIF_LOOKUP)
#undef VANTREL_AVIF_LOOKUP
        return all ? &lib : nullptr;
    }();
    return loaded;
}

struct DecoderDelete {
    const Libavif* lib;
    void operator()(avifDecoder* d) const { lib->avifDecoderDestroy(d); }
};
struct ImageDelete {
    const Libavif* lib;
    void operator()(avifImage* i) const { lib->avifImageDestroy(i); }
};

// Rows converted to RGB at a time, and the rows converted beside them above
// and below: chroma is upsampled from its neighbours (a row of 4:2:0 chroma
// serves two rows of the picture), so each band's rows are converted with
// the rows the whole frame's conversion would have given them, and the
// extra rows are dropped.
constexpr std::uint32_t kBandRows = 64;
constexpr std::uint32_t kMarginRows = 8;

// The EXIF orientation (reader.h, Upright) of a picture stored turned by
// `irot` (quarter turns anticlockwise) and then mirrored by `imir` (0: top
// and bottom exchanged, 1: left and right), the order MIAF writes them in.
int Orientation(const avifImage& image)
{
    const bool turned = image.transformFlags & AVIF_TRANSFORM_IROT;
    const bool mirrored = image.transformFlags & AVIF_TRANSFORM_IMIR;
    int quarter = turned ? image.irot.angle & 3 : 0;
    if (!mirrored) {
        static constexpr int kTurned[4] = {1, 8, 3, 6};
        return kTurned[quarter];
    }
    // Top and bottom exchanged is the half turn of left and right exchanged.
    if (image.imir.mode == 0)
        quarter = (quarter + 2) & 3;
    static constexpr int kMirrored[4] = {2, 7, 4, 5};
    return kMirrored[quarter];
}

// libavif's reasons. A file cut short fails in many ways (a box that cannot
// be parsed, a frame that cannot be decoded): its boxes tell it.
Picture RefusedFor(avifResult result, const QByteArray& bytes)
{
    if (result != AVIF_RESULT_OUT_OF_MEMORY && isobmff::EndsEarly(bytes))
        return Refused(why::kIncomplete);
    switch (result) {
    case AVIF_RESULT_OUT_OF_MEMORY: return OutOfMemory();
    case AVIF_RESULT_TRUNCATED_DATA:
    case AVIF_RESULT_NO_CONTENT:
    case AVIF_RESULT_NO_IMAGES_REMAINING: return Refused(why::kIncomplete);
    case AVIF_RESULT_NO_CODEC_AVAILABLE: return Refused("无法加载 AVIF 解码器");
    default: return Refused(why::kDamaged);
    }
}

}  // namespace

bool LoadAvifLibrary() { return Load() != nullptr; }

bool LooksLikeAvif(const QByteArray& bytes) { return isobmff::KindOf(bytes) == isobmff::Kind::Avif; }

Picture ReadAvif(const QByteArray& bytes, const DecodeOptions& options)
{
    const Libavif* lib = Load();
    if (!lib)
        return Refused("无法加载 AVIF 解码库");
    std::unique_ptr<avifDecoder, DecoderDelete> decoder(lib->avifDecoderCreate(), DecoderDelete{lib});
    if (!decoder)
        return OutOfMemory();
    // dav1d decodes on threads of its own; the program's own limit on a
    // side stands in for libavif's (32768).
    decoder->maxThreads = DecoderThreads();
    decoder->imageDimensionLimit = std::uint32_t(kMaxPictureSide);
    decoder->ignoreExif = AVIF_TRUE;
    decoder->ignoreXMP = AVIF_TRUE;
    if (const avifResult r = lib->avifDecoderSetIOMemory(decoder.get(), bytes::Of(bytes), std::size_t(bytes.size()));
        r != AVIF_RESULT_OK)
        return RefusedFor(r, bytes);
    // The container only: size, depth and alpha, before any pixel.
    if (const avifResult r = lib->avifDecoderParse(decoder.get()); r != AVIF_RESULT_OK)
        return RefusedFor(r, bytes);
    const avifImage& header = *decoder->image;
    if (header.width == 0 || header.height == 0)
        return Refused(why::kDamaged);
    if (header.width > std::uint32_t(kMaxPictureSide) || header.height > std::uint32_t(kMaxPictureSide))
        return TooLarge();
    const bool alpha = decoder->alphaPresent;
    const bool deep = header.depth > 8;
    const std::uint32_t w = header.width, h = header.height;
    const std::size_t pixelBytes = std::size_t(alpha ? 4 : 3) * (deep ? 2 : 1);
    const std::size_t rowBytes = std::size_t(w) * pixelBytes;

    PictureSink sink(options);
    DecodeControl& control = sink.control();
    if (!sink.start(QSize(int(w), int(h)), alpha, rowBytes))
        return sink.notStarted();
    // The frame decoded whole by dav1d takes most of the time; then its rows.
    const double from = control.stageFrom(), to = control.stageTo();
    control.setStage(from, from + (to - from) * 0.8);
    // The first frame: the picture itself, or an image sequence's first.
    if (const avifResult r = lib->avifDecoderNextImage(decoder.get()); r != AVIF_RESULT_OK)
        return RefusedFor(r, bytes);
    if (sink.stopped())
        return Stopped(control);
    const avifImage& frame = *decoder->image;
    if (frame.width != w || frame.height != h || (frame.depth > 8) != deep)
        return Refused(why::kDamaged);
    control.setStage(from + (to - from) * 0.8, to);

    // Bands start on a row that chroma starts on too (a view of a 4:2:0
    // frame must).
    std::vector<std::uint8_t> band;
    try {
        band.resize(rowBytes * (kBandRows + 2 * kMarginRows));
    } catch (const std::bad_alloc&) {
        return OutOfMemory();
    }
    std::unique_ptr<avifImage, ImageDelete> view(lib->avifImageCreateEmpty(), ImageDelete{lib});
    if (!view)
        return OutOfMemory();
    AreaAverage& average = sink.average();
    for (std::uint32_t top = 0; top < h; top += kBandRows) {
        if (sink.stopped())
            return Stopped(control);
        const std::uint32_t rows = std::min(kBandRows, h - top);
        const std::uint32_t viewTop = top >= kMarginRows ? top - kMarginRows : 0;
        const std::uint32_t viewBottom = std::min(h, top + rows + kMarginRows);
        const avifCropRect rect{0, viewTop, w, viewBottom - viewTop};
        if (const avifResult r = lib->avifImageSetViewRect(view.get(), &frame, &rect); r != AVIF_RESULT_OK)
            return RefusedFor(r, bytes);
        // As avifdec writes a PNG: 8 bits, or 16 for a deeper picture;
        // straight alpha (a premultiplied picture's colour taken back).
        avifRGBImage rgb;
        lib->avifRGBImageSetDefaults(&rgb, view.get());
        rgb.depth = deep ? 16 : 8;
        rgb.format = alpha ? AVIF_RGB_FORMAT_RGBA : AVIF_RGB_FORMAT_RGB;
        rgb.alphaPremultiplied = AVIF_FALSE;
        rgb.pixels = band.data();
        rgb.rowBytes = std::uint32_t(rowBytes);
        if (const avifResult r = lib->avifImageYUVToRGB(view.get(), &rgb); r != AVIF_RESULT_OK)
            return RefusedFor(r, bytes);
        const std::uint8_t* first = band.data() + rowBytes * (top - viewTop);
        for (std::uint32_t y = 0; y < rows; ++y) {
            const std::uint8_t* row = first + rowBytes * y;
            if (deep && alpha)
                average.addRow<pixel::Rgba64>(row);
            else if (deep)
                average.addRow<pixel::Rgb16>(row);
            else if (alpha)
                average.addRow<pixel::Rgba8>(row);
            else
                average.addRow<pixel::Rgb8>(row);
        }
    }
    return sink.finish(Orientation(frame));
}
