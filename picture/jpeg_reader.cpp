#include "picture/jpeg_reader.h"

#include "picture/reader.h"

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>
#include <jerror.h>

namespace {

struct JpegInfo {
    const char* error = nullptr;
    qint64 width = 0, height = 0;
    int scans = 0;
    int orientation = 1;  // EXIF orientation, 1 (upright) to 8
};

// The Orientation tag (0x0112) of an APP1 Exif segment's first directory:
// "Exif\0\0", then a TIFF header (byte order, 42, offset of IFD0) and IFD0's
// entries of 12 bytes (tag, type, count, value).
int ExifOrientation(bytes::Ptr p, qint64 n)
{
    if (n < 14 || std::memcmp(p, "Exif\0\0", 6) != 0)
        return 1;
    p += 6;
    n -= 6;
    const bool little = p[0] == 'I' && p[1] == 'I';
    if (!little && !(p[0] == 'M' && p[1] == 'M'))
        return 1;
    auto u16 = [&](qint64 at) { return little ? bytes::Le16(p + at) : bytes::Be16(p + at); };
    auto u32 = [&](qint64 at) { return little ? bytes::Le32(p + at) : bytes::Be32(p + at); };
    const qint64 ifd = u32(4);
    if (ifd < 8 || ifd + 2 > n)
        return 1;
    const int count = u16(ifd);
    for (int i = 0; i < count; ++i) {
        const qint64 at = ifd + 2 + 12 * qint64(i);
        if (at + 12 > n)
            break;
        if (u16(at) == 0x0112 && u16(at + 2) == 3) {  // SHORT
            const int value = u16(at + 8);
            return value >= 1 && value <= 8 ? value : 1;
        }
    }
    return 1;
}

// Walks the JPEG's marker segments and the entropy-coded data of every scan
// up to EOI. The walk finds the frame header and tells a complete file from a
// truncated one (libjpeg would silently fill the missing part with grey), and
// counts the scans.
JpegInfo WalkJpeg(const QByteArray& data)
{
    JpegInfo info;
    const auto* p = bytes::Of(data);
    const qint64 n = data.size();
    qint64 at = 2;  // after SOI
    bool haveFrame = false, haveScan = false;
    while (true) {
        // A marker: 0xFF (any number of fill bytes) and a code.
        if (at >= n || p[at] != 0xFF) {
            info.error = at >= n ? why::kIncomplete : why::kDamaged;
            return info;
        }
        while (at < n && p[at] == 0xFF)
            ++at;
        if (at >= n) {
            info.error = why::kIncomplete;
            return info;
        }
        const int code = p[at++];
        if (code == 0xD9) {  // EOI
            if (!haveFrame || !haveScan)
                info.error = why::kIncomplete;
            return info;
        }
        if (code == 0x01 || (code >= 0xD0 && code <= 0xD7))  // TEM, RSTn: no length
            continue;
        if (code == 0xD8 || code == 0x00) {
            info.error = why::kDamaged;
            return info;
        }
        if (at + 2 > n) {
            info.error = why::kIncomplete;
            return info;
        }
        const qint64 length = bytes::Be16(p + at);
        if (length < 2) {
            info.error = why::kDamaged;
            return info;
        }
        if (at + length > n) {
            info.error = why::kIncomplete;
            return info;
        }
        const bool sof = code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
        if (sof && !haveFrame) {
            if (length < 8) {
                info.error = why::kDamaged;
                return info;
            }
            info.height = bytes::Be16(p + at + 3);
            info.width = bytes::Be16(p + at + 5);
            haveFrame = true;
        }
        if (code == 0xE1 && info.orientation == 1)
            info.orientation = ExifOrientation(p + at + 2, length - 2);
        at += length;
        if (code == 0xDA) {  // SOS: entropy-coded data up to the next marker
            if (!haveFrame) {
                info.error = why::kDamaged;
                return info;
            }
            haveScan = true;
            ++info.scans;
            while (true) {
                const void* ff = std::memchr(p + at, 0xFF, std::size_t(n - at));
                if (!ff) {
                    info.error = why::kIncomplete;
                    return info;
                }
                at = reinterpret_cast<bytes::Ptr>(ff) - p;
                if (at + 1 >= n) {
                    info.error = why::kIncomplete;
                    return info;
                }
                const int next = p[at + 1];
                // 0xFF 0x00 is a stuffed data byte, RSTn stays inside the scan,
                // 0xFF 0xFF is fill before a marker.
                if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
                    at += 2;
                    continue;
                }
                if (next == 0xFF) {
                    ++at;
                    continue;
                }
                break;
            }
        }
    }
}


struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

void OnError(j_common_ptr cinfo)
{
    std::longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1);
}

// More scans than any encoder writes: libjpeg's progressive script has 10
// (6 for grey), jpegtran's and mozjpeg's optimised ones a few dozen at most,
// and even one scan for every coefficient band and bit of a picture's three
// components would be a few hundred. A file of more repeats the work on
// every coefficient for nothing. 500 is the limit libjpeg-turbo's own
// TurboJPEG interface sets for the same reason (TJFLAG_LIMITSCANS).
constexpr int kMaxScans = 500;

// Everything that outlives a longjmp out of libjpeg lives here, made before
// the jump point, so that no destructor is ever skipped.
struct State {
    explicit State(const DecodeOptions& options) : sink(options) {}
    jpeg_decompress_struct cinfo{};
    ErrorManager err{};
    jpeg_progress_mgr monitor{};
    PictureSink sink;
    bool created = false;
    Picture refusal;  // why the decode stopped, when not 取消 nor libjpeg's error

    // Progress: the scans, then the rows, within the stage the decode began in.
    int scans = 1;
    double from = 0, to = 1;
    bool reading = false;  // the rows, after jpeg_start_decompress
};

// libjpeg's warnings: data that ends inside a scan, or a file that ends
// before its EOI, which libjpeg fills in with grey (a silently wrong icon),
// make the picture incomplete. Arithmetic-coded data ends by its coding's
// own rule, and raises neither.
void OnMessage(j_common_ptr common, int level)
{
    const int code = common->err->msg_code;
    if (level < 0 && (code == JWRN_HIT_MARKER || code == JWRN_JPEG_EOF)) {
        State& st = *static_cast<State*>(common->client_data);
        st.refusal = Refused(why::kIncomplete);
        std::longjmp(st.err.jump, 1);
    }
}

// libjpeg's progress monitor: called before each iMCU row of each scan that
// jpeg_start_decompress reads into the coefficient buffer, and before each
// row read out. Reports progress and leaves libjpeg (by the error manager's
// jump) at 取消. Only trivially destructible locals: it may longjmp.
void OnProgress(j_common_ptr common)
{
    auto* cinfo = reinterpret_cast<j_decompress_ptr>(common);
    State& st = *static_cast<State*>(cinfo->client_data);
    DecodeControl& control = st.sink.control();
    if (control.stopped())
        std::longjmp(st.err.jump, 1);
    if (st.reading)
        return;
    const JDIMENSION rows = std::max<JDIMENSION>(cinfo->total_iMCU_rows, 1);
    const JDIMENSION row = std::min(cinfo->input_iMCU_row, rows);
    control.progress((cinfo->input_scan_number - 1 + double(row) / rows) / std::max(st.scans, cinfo->input_scan_number));
}

// Only trivially destructible locals from here on: libjpeg may longjmp back
// to the setjmp below from any of its calls.
bool Decode(const QByteArray& bytes, State& st)
{
    if (setjmp(st.err.jump))
        return false;
    jpeg_decompress_struct& cinfo = st.cinfo;
    cinfo.err = jpeg_std_error(&st.err.pub);
    st.err.pub.error_exit = OnError;
    st.err.pub.emit_message = OnMessage;
    jpeg_create_decompress(&cinfo);
    st.created = true;
    cinfo.client_data = &st;
    st.monitor.progress_monitor = OnProgress;
    cinfo.progress = &st.monitor;
    jpeg_mem_src(&cinfo, bytes::Of(bytes), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&cinfo, TRUE);
    const int components = cinfo.num_components;
    if (components == 1)
        cinfo.out_color_space = JCS_GRAYSCALE;
    else if (components == 3)
        cinfo.out_color_space = JCS_RGB;
    else if (components == 4)
        cinfo.out_color_space = JCS_CMYK;  // from CMYK or YCCK
    else
        return false;

    const std::uint32_t w = cinfo.image_width, h = cinfo.image_height;
    // Full scale, always. libjpeg's scaled IDCT averages coded (not linear)
    // values over squares of 8/M pixels, which a hard edge inside such a
    // square does not survive: a diagram scores 34 dB at 1/8 and 41 dB at 4/8
    // against the linear-light average of its full decode, and even a
    // photo's edge cells fall to 51 dB where a thin frame runs along its
    // border (docs/benchmarks.md). Entropy decoding takes most of the time
    // at any scale, so full scale costs little more.
    cinfo.dct_method = JDCT_ISLOW;

    // Progressive and other multi-scan data is read whole into a buffer of
    // every DCT coefficient (two bytes each, 1.2 GB for a 20000 x 20000 photo
    // in 4:2:0) before the first row comes out: memory decides, under the
    // decoding process's limit. Its scans take most of the stage, the rows
    // the rest.
    DecodeControl& control = st.sink.control();
    const bool multiScan = jpeg_has_multiple_scans(&cinfo);
    if (multiScan)
        control.setStage(st.from, st.from + (st.to - st.from) * 0.8);
    jpeg_start_decompress(&cinfo);
    st.reading = true;
    if (multiScan)
        control.setStage(st.from + (st.to - st.from) * 0.8, st.to);
    const int channels = cinfo.output_components;
    const bool inverted = cinfo.saw_Adobe_marker;
    if (cinfo.output_width != w || cinfo.output_height != h || (channels != 1 && channels != 3 && channels != 4))
        return false;
    if (!st.sink.start(QSize(int(w), int(h)), false, std::size_t(w) * std::size_t(channels)))
        return false;
    AreaAverage& average = st.sink.average();
    for (std::uint32_t y = 0; y < h; ++y) {
        if (st.sink.stopped())
            return false;
        JSAMPLE* row = average.row();
        JSAMPROW rows[1] = {row};
        if (jpeg_read_scanlines(&cinfo, rows, 1) != 1)
            return false;
        if (channels == 4) {
            // Red is (255 - C) * (255 - K) / 255. Adobe's CMYK (and YCCK,
            // which only Adobe's marker announces) is stored inverted, each
            // byte 255 minus the ink; without that marker it is stored as is.
            for (std::uint32_t x = 0; x < w; ++x) {
                const JSAMPLE* p = row + 4 * std::size_t(x);
                const int flip = inverted ? 0 : 255;
                const int k = flip ^ p[3];
                const JSAMPLE r = JSAMPLE((flip ^ p[0]) * k / 255), g = JSAMPLE((flip ^ p[1]) * k / 255),
                              b = JSAMPLE((flip ^ p[2]) * k / 255);
                row[3 * std::size_t(x)] = r;
                row[3 * std::size_t(x) + 1] = g;
                row[3 * std::size_t(x) + 2] = b;
            }
        }
        if (channels == 1)
            average.addRow<pixel::Grey8>();
        else
            average.addRow<pixel::Rgb8>();
    }
    jpeg_finish_decompress(&cinfo);
    return true;
}

}  // namespace

bool LooksLikeJpeg(const QByteArray& bytes)
{
    return bytes.size() >= 3 && std::uint8_t(bytes[0]) == 0xFF && std::uint8_t(bytes[1]) == 0xD8 &&
           std::uint8_t(bytes[2]) == 0xFF;
}

Picture ReadJpeg(const QByteArray& bytes, const DecodeOptions& options)
{
    const JpegInfo info = WalkJpeg(bytes);
    if (info.error)
        return Refused(info.error);
    if (info.width == 0 || info.height == 0)
        return Refused("不支持的 JPEG 类型（高度在 DNL 标记中）");
    // The scans counted by the walk, before libjpeg reads any.
    if (info.scans > kMaxScans)
        return BeyondFormat("扫描次数过多");
    State st(options);
    st.scans = info.scans;
    st.from = st.sink.control().stageFrom();
    st.to = st.sink.control().stageTo();
    const bool ok = Decode(bytes, st);
    const int code = st.err.pub.msg_code;
    if (st.created)
        jpeg_destroy_decompress(&st.cinfo);
    if (st.sink.stopped())
        return Stopped(st.sink.control());
    if (!st.refusal.error.isEmpty())
        return st.refusal;
    if (!ok)
        return code == JERR_OUT_OF_MEMORY || code == JERR_NO_BACKING_STORE ? OutOfMemory() : Refused(why::kDamaged);
    return st.sink.finish(info.orientation);
}
