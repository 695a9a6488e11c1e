#include "picture/webp_reader.h"

#include "picture/decode_control.h"
#include "picture/reader.h"

#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// The bytes given to the incremental decoder at a time.
constexpr std::size_t kSliceBytes = 64 * 1024;

struct DemuxDelete {
    void operator()(WebPDemuxer* d) const { WebPDemuxDelete(d); }
};
struct IDecoderDelete {
    void operator()(WebPIDecoder* d) const { WebPIDelete(d); }
};
struct IteratorRelease {
    void operator()(WebPIterator* i) const { WebPDemuxReleaseIterator(i); }
};

}  // namespace

bool LooksLikeWebp(const QByteArray& bytes)
{
    return bytes.size() >= 12 && std::memcmp(bytes.constData(), "RIFF", 4) == 0 &&
           std::memcmp(bytes.constData() + 8, "WEBP", 4) == 0;
}

Picture ReadWebp(const QByteArray& bytes, const DecodeOptions& options)
{
    // The frame's rows, as libwebp writes them (each row before it is read:
    // not cleared first). They go to the summing thread where they lie (kept
    // rows), so they are made before the sink, and outlive it: on every way
    // out, the average has summed or dropped them before they are freed.
    std::unique_ptr<LargeBuffer> rows;
    PictureSink sink(options);
    DecodeControl& control = sink.control();

    // The container: the canvas and the first frame's place and bytes.
    const WebPData data{bytes::Of(bytes), std::size_t(bytes.size())};
    WebPDemuxState state = WEBP_DEMUX_PARSING_HEADER;
    std::unique_ptr<WebPDemuxer, DemuxDelete> demux(WebPDemuxPartial(&data, &state));
    if (!demux || state == WEBP_DEMUX_PARSE_ERROR)
        return Refused(why::kDamaged);
    WebPIterator frame{};
    if (!WebPDemuxGetFrame(demux.get(), 1, &frame))
        return Refused(state == WEBP_DEMUX_DONE ? why::kDamaged : why::kIncomplete);
    std::unique_ptr<WebPIterator, IteratorRelease> release(&frame);
    if (!frame.complete)
        return Refused(why::kIncomplete);
    const int canvasW = int(WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH));
    const int canvasH = int(WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT));
    const int frameW = frame.width, frameH = frame.height, left = frame.x_offset, top = frame.y_offset;
    if (canvasW <= 0 || canvasH <= 0 || frameW <= 0 || frameH <= 0 || left < 0 || top < 0 ||
        left + frameW > canvasW || top + frameH > canvasH)
        return Refused(why::kDamaged);

    WebPBitstreamFeatures features{};
    if (WebPGetFeatures(frame.fragment.bytes, frame.fragment.size, &features) != VP8_STATUS_OK ||
        features.width != frameW || features.height != frameH)
        return Refused(why::kDamaged);
    const bool covers = frameW == canvasW && frameH == canvasH;
    const bool alpha = features.has_alpha || !covers;
    const int bpp = alpha ? 4 : 3;

    // The frame's rows, held whole (libwebp writes each at its place).
    const std::size_t rowsBytes = std::size_t(frameW) * std::size_t(frameH) * std::size_t(bpp);
    rows = std::make_unique<LargeBuffer>(rowsBytes);
    if (!rows->data())
        return OutOfMemory();
    if (!sink.start(QSize(canvasW, canvasH), alpha, std::size_t(canvasW) * std::size_t(bpp)))
        return sink.notStarted();

    WebPDecBuffer output;
    WebPInitDecBuffer(&output);
    output.colorspace = alpha ? MODE_BGRA : MODE_RGB;
    output.is_external_memory = 1;
    output.u.RGBA.rgba = rows->data();
    output.u.RGBA.stride = frameW * bpp;
    output.u.RGBA.size = rowsBytes;
    std::unique_ptr<WebPIDecoder, IDecoderDelete> decoder(WebPINewDecoder(&output));
    if (!decoder)
        return OutOfMemory();

    AreaAverage& average = sink.average();
    const std::size_t frameRow = std::size_t(frameW) * std::size_t(bpp);
    // Canvas rows above and below the frame are transparent; in the frame's
    // rows, so is the canvas left and right of it.
    std::vector<std::uint8_t> clear;
    if (!covers) {
        clear.assign(std::size_t(canvasW) * 4, 0);
        average.addRows<pixel::Bgra8>(clear.data(), std::uint32_t(top));
    }
    auto addFrameRow = [&](const std::uint8_t* row) {
        if (covers) {
            // The frame is held until the end: its rows are summed where
            // libwebp wrote them, on the second thread while it decodes the
            // next slice. (Copied into the average's few buffers, a slice's
            // rows kept the decoder waiting for the summing thread.)
            if (alpha)
                average.addKeptRow<pixel::Bgra8>(row);
            else
                average.addKeptRow<pixel::Rgb8>(row);
            return;
        }
        std::uint8_t* canvas = average.row();
        std::memset(canvas, 0, std::size_t(canvasW) * 4);
        std::memcpy(canvas + std::size_t(left) * 4, row, frameRow);
        average.addRow<pixel::Bgra8>();
    };

    int added = 0;
    const std::size_t total = frame.fragment.size;
    for (std::size_t given = 0; given < total;) {
        given = std::min(total, given + kSliceBytes);
        const VP8StatusCode status = WebPIUpdate(decoder.get(), frame.fragment.bytes, given);
        if (status == VP8_STATUS_OUT_OF_MEMORY)
            return OutOfMemory();
        if (status != VP8_STATUS_OK && status != VP8_STATUS_SUSPENDED)
            return Refused(why::kDamaged);
        int decoded = 0;
        if (!WebPIDecGetRGB(decoder.get(), &decoded, nullptr, nullptr, nullptr))
            decoded = 0;
        for (; added < std::min(decoded, frameH); ++added)
            addFrameRow(rows->data() + std::size_t(added) * frameRow);
        if (sink.stopped())
            return Stopped(control);
        if (status == VP8_STATUS_OK)
            break;
    }
    if (added < frameH)
        return Refused(why::kIncomplete);
    if (!covers)
        average.addRows<pixel::Bgra8>(clear.data(), std::uint32_t(canvasH - top - frameH));
    return sink.finish();
}
