#include "picture/jxl_reader.h"

#include "picture/decode_control.h"
#include "picture/reader.h"

#include <jxl/decode.h>
#include <jxl/thread_parallel_runner.h>

#include <dlfcn.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

namespace {

// Only these of libjxl's functions are used, each looked up once.
#define VANTREL_JXL_FUNCTIONS(X)                                                                          \
    X(JxlDecoderCreate) X(JxlDecoderDestroy) X(JxlDecoderSetParallelRunner) X(JxlDecoderSubscribeEvents) \
    X(JxlDecoderSetKeepOrientation) X(JxlDecoderSetUnpremultiplyAlpha) X(JxlDecoderSetInput)             \
    X(JxlDecoderCloseInput) X(JxlDecoderProcessInput) X(JxlDecoderGetBasicInfo)                          \
    X(JxlDecoderSetPreferredColorProfile) X(JxlDecoderImageOutBufferSize) X(JxlDecoderSetImageOutBuffer)
#define VANTREL_JXL_THREADS_FUNCTIONS(X) \
    X(JxlThreadParallelRunner) X(JxlThreadParallelRunnerCreate) X(JxlThreadParallelRunnerDestroy)

struct Libjxl {
#define VANTREL_JXL_POINTER(name) decltype(&::name) name = nullptr;
    VANTREL_JXL_FUNCTIONS(VANTREL_JXL_POINTER)
    VANTREL_JXL_THREADS_FUNCTIONS(VANTREL_JXL_POINTER)
#undef VANTREL_JXL_POINTER
};

// The libraries, or null where they cannot be loaded. Never unloaded.
const Libjxl* Load()
{
    static const Libjxl* const loaded = []() -> const Libjxl* {
        void* decoder = dlopen(VANTREL_JXL_SONAME, RTLD_NOW | RTLD_LOCAL);
        void* threads = dlopen(VANTREL_JXL_THREADS_SONAME, RTLD_NOW | RTLD_LOCAL);
        if (!decoder || !threads)
            return nullptr;
        static Libjxl lib;
        bool all = true;
#define VANTREL_JXL_LOOKUP_IN(handle, name)                                \
    lib.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name)); \
    all = all && lib.name;
#define VANTREL_JXL_LOOKUP(name) VANTREL_JXL_LOOKUP_IN(decoder, name)
#define VANTREL_JXL_THREADS_LOOKUP(name) VANTREL_JXL_LOOKUP_IN(threads, name)
        VANTREL_JXL_FUNCTIONS(VANTREL_JXL_LOOKUP)
        VANTREL_JXL_THREADS_FUNCTIONS(VANTREL_JXL_THREADS_LOOKUP)
#undef VANTREL_JXL_THREADS_LOOKUP
#undef VANTREL_JXL_LOOKUP
#undef VANTREL_JXL_LOOKUP_IN
        return all ? &lib : nullptr;
    }();
    return loaded;
}

struct DecoderDelete {
    const Libjxl* lib;
    void operator()(JxlDecoder* d) const { lib->JxlDecoderDestroy(d); }
};
struct RunnerDelete {
    const Libjxl* lib;
    void operator()(void* r) const { lib->JxlThreadParallelRunnerDestroy(r); }
};

// A bare codestream starts FF 0A; the container with its signature box.
constexpr std::uint8_t kContainer[12] = {0, 0, 0, 0x0C, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A};

// sRGB, which the readers' rows are taken to be in: libjxl converts a lossy
// (XYB) picture to it; a lossless one comes as it was stored.
JxlColorEncoding Srgb(bool grey)
{
    JxlColorEncoding e{};
    e.color_space = grey ? JXL_COLOR_SPACE_GRAY : JXL_COLOR_SPACE_RGB;
    e.white_point = JXL_WHITE_POINT_D65;
    e.primaries = JXL_PRIMARIES_SRGB;
    e.transfer_function = JXL_TRANSFER_FUNCTION_SRGB;
    e.rendering_intent = JXL_RENDERING_INTENT_PERCEPTUAL;
    return e;
}

// The layout of the rows libjxl writes: grey or colour, with alpha or not,
// 8 or 16 bits.
template <class F>
void WithLayout(bool grey, bool alpha, bool deep, F f)
{
    if (grey) {
        if (deep)
            alpha ? f(pixel::GreyAlpha16{}) : f(pixel::Grey16{});
        else
            alpha ? f(pixel::GreyAlpha8{}) : f(pixel::Grey8{});
    } else if (deep) {
        alpha ? f(pixel::Rgba64{}) : f(pixel::Rgb16{});
    } else {
        alpha ? f(pixel::Rgba8{}) : f(pixel::Rgb8{});
    }
}

}  // namespace

bool LoadJxlLibrary() { return Load() != nullptr; }

bool LooksLikeJxl(const QByteArray& bytes)
{
    const auto* p = bytes::Of(bytes);
    return (bytes.size() >= 2 && p[0] == 0xFF && p[1] == 0x0A) ||
           (bytes.size() >= 12 && std::memcmp(p, kContainer, sizeof kContainer) == 0);
}

Picture ReadJxl(const QByteArray& bytes, const DecodeOptions& options)
{
    const Libjxl* lib = Load();
    if (!lib)
        return Refused("无法加载 JPEG XL 解码库");
    // The picture's rows are summed where libjxl wrote them, so they are
    // made before the sink and outlive it.
    std::unique_ptr<LargeBuffer> pixels;
    std::unique_ptr<JxlDecoder, DecoderDelete> decoder(lib->JxlDecoderCreate(nullptr), DecoderDelete{lib});
    std::unique_ptr<void, RunnerDelete> runner(lib->JxlThreadParallelRunnerCreate(nullptr, std::size_t(DecoderThreads())),
                                               RunnerDelete{lib});
    if (!decoder || !runner)
        return OutOfMemory();
    JxlDecoder* dec = decoder.get();
    // The orientation is applied as the other readers apply theirs, to the
    // averages; the first frame (an animation's, composed on the canvas)
    // is the picture.
    if (lib->JxlDecoderSetParallelRunner(dec, lib->JxlThreadParallelRunner, runner.get()) != JXL_DEC_SUCCESS ||
        lib->JxlDecoderSubscribeEvents(dec, JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING | JXL_DEC_FULL_IMAGE) !=
            JXL_DEC_SUCCESS ||
        lib->JxlDecoderSetKeepOrientation(dec, JXL_TRUE) != JXL_DEC_SUCCESS ||
        lib->JxlDecoderSetUnpremultiplyAlpha(dec, JXL_TRUE) != JXL_DEC_SUCCESS ||
        lib->JxlDecoderSetInput(dec, bytes::Of(bytes), std::size_t(bytes.size())) != JXL_DEC_SUCCESS)
        return Refused(why::kDamaged);

    PictureSink sink(options);
    DecodeControl& control = sink.control();
    const double from = control.stageFrom(), to = control.stageTo();
    JxlBasicInfo info{};
    JxlPixelFormat format{};
    bool started = false, grey = false, alpha = false, deep = false;
    while (true) {
        if (sink.stopped())
            return Stopped(control);
        switch (lib->JxlDecoderProcessInput(dec)) {
        case JXL_DEC_BASIC_INFO: {
            // The header only: size, depth and alpha, before any pixel.
            if (lib->JxlDecoderGetBasicInfo(dec, &info) != JXL_DEC_SUCCESS || info.xsize == 0 || info.ysize == 0)
                return Refused(why::kDamaged);
            if (info.xsize > std::uint32_t(kMaxPictureSide) || info.ysize > std::uint32_t(kMaxPictureSide))
                return TooLarge();
            grey = info.num_color_channels == 1;
            alpha = info.alpha_bits > 0;
            deep = info.bits_per_sample > 8;
            format.num_channels = std::uint32_t((grey ? 1 : 3) + (alpha ? 1 : 0));
            format.data_type = deep ? JXL_TYPE_UINT16 : JXL_TYPE_UINT8;
            format.endianness = JXL_NATIVE_ENDIAN;
            format.align = 0;
            const std::size_t rowBytes = std::size_t(info.xsize) * format.num_channels * (deep ? 2 : 1);
            if (!sink.start(QSize(int(info.xsize), int(info.ysize)), alpha, rowBytes))
                return sink.notStarted();
            started = true;
            control.setStage(from, from + (to - from) * 0.9);
            break;
        }
        case JXL_DEC_COLOR_ENCODING: {
            // Only a preference: refused for a picture stored in its own space.
            const JxlColorEncoding srgb = Srgb(grey);
            lib->JxlDecoderSetPreferredColorProfile(dec, &srgb);
            break;
        }
        case JXL_DEC_NEED_IMAGE_OUT_BUFFER: {
            std::size_t size = 0;
            if (!started || lib->JxlDecoderImageOutBufferSize(dec, &format, &size) != JXL_DEC_SUCCESS ||
                size != std::size_t(info.xsize) * info.ysize * format.num_channels * (deep ? 2 : 1))
                return Refused(why::kDamaged);
            // Every byte is written by libjxl before the average reads it.
            pixels = std::make_unique<LargeBuffer>(size);
            if (!pixels->data())
                return OutOfMemory();
            if (lib->JxlDecoderSetImageOutBuffer(dec, &format, pixels->data(), size) != JXL_DEC_SUCCESS)
                return Refused(why::kDamaged);
            break;
        }
        case JXL_DEC_FULL_IMAGE: {
            if (!pixels)
                return Refused(why::kDamaged);
            control.setStage(from + (to - from) * 0.9, to);
            const std::size_t rowBytes = std::size_t(info.xsize) * format.num_channels * (deep ? 2 : 1);
            // libjxl 0.7 hands out integer samples of fewer bits than
            // the type's as they are stored (a 10-bit picture's 0 to 1023
            // in two bytes): stretched here, in place, before they are read.
            const bool stretched = deep && info.exponent_bits_per_sample == 0 && info.bits_per_sample < 16;
            const std::vector<std::uint16_t> stretch =
                stretched ? StretchTable16(int(info.bits_per_sample)) : std::vector<std::uint16_t>();
            const std::size_t samples = std::size_t(info.xsize) * format.num_channels;
            AreaAverage& average = sink.average();
            WithLayout(grey, alpha, deep, [&](auto layout) {
                using L = decltype(layout);
                for (std::uint32_t y = 0; y < info.ysize && !sink.stopped(); ++y) {
                    std::uint8_t* row = pixels->data() + rowBytes * y;
                    if (stretched) {
                        auto* p = reinterpret_cast<std::uint16_t*>(row);
                        for (std::size_t i = 0; i < samples; ++i)
                            p[i] = stretch[std::min<std::size_t>(p[i], stretch.size() - 1)];
                    }
                    average.addKeptRow<L>(row);
                }
            });
            // EXIF's orientations, by the same numbers.
            return sink.finish(int(info.orientation) >= 1 && int(info.orientation) <= 8 ? int(info.orientation) : 1);
        }
        case JXL_DEC_NEED_MORE_INPUT: return Refused(why::kIncomplete);
        case JXL_DEC_SUCCESS:
        case JXL_DEC_ERROR:
        default: return Refused(why::kDamaged);
        }
    }
}
