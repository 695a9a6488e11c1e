#include "picture/jpeg_reader.h"

#include "picture/reader.h"

#include <cstdint>
#include <cstdio>
#include <csetjmp>
#include <cstring>

#include <jpeglib.h>

namespace {

struct JpegInfo {
    QString error;
    qint64 width = 0, height = 0;
    // Baseline or extended, Huffman-coded, in one scan of every component:
    // decoded a row of blocks at a time. (With several scans libjpeg keeps
    // every DCT coefficient of the picture, as for progressive data.)
    bool singleScanSequential = false;
    int orientation = 1;             // EXIF orientation, 1 (upright) to 8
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
// truncated one (libjpeg would silently fill the missing part with grey).
JpegInfo WalkJpeg(const QByteArray& data)
{
    JpegInfo info;
    const auto* p = bytes::Of(data);
    const qint64 n = data.size();
    qint64 at = 2;  // after SOI
    bool haveFrame = false, haveScan = false;
    int frameComponents = 0;
    while (true) {
        // A marker: 0xFF (any number of fill bytes) and a code.
        if (at >= n || p[at] != 0xFF) {
            info.error = at >= n ? QStringLiteral("truncated JPEG data") : QStringLiteral("bad JPEG data");
            return info;
        }
        while (at < n && p[at] == 0xFF)
            ++at;
        if (at >= n) {
            info.error = QStringLiteral("truncated JPEG data");
            return info;
        }
        const int code = p[at++];
        if (code == 0xD9) {  // EOI
            if (!haveFrame || !haveScan)
                info.error = QStringLiteral("JPEG without picture data");
            return info;
        }
        if (code == 0x01 || (code >= 0xD0 && code <= 0xD7))  // TEM, RSTn: no length
            continue;
        if (code == 0xD8 || code == 0x00) {
            info.error = QStringLiteral("bad JPEG data");
            return info;
        }
        if (at + 2 > n) {
            info.error = QStringLiteral("truncated JPEG data");
            return info;
        }
        const qint64 length = bytes::Be16(p + at);
        if (length < 2) {
            info.error = QStringLiteral("bad JPEG data");
            return info;
        }
        if (at + length > n) {
            info.error = QStringLiteral("truncated JPEG data");
            return info;
        }
        const bool sof = code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
        if (sof && !haveFrame) {
            if (length < 8) {
                info.error = QStringLiteral("bad JPEG header");
                return info;
            }
            info.height = bytes::Be16(p + at + 3);
            info.width = bytes::Be16(p + at + 5);
            info.singleScanSequential = code == 0xC0 || code == 0xC1;
            frameComponents = p[at + 7];
            haveFrame = true;
        }
        if (code == 0xE1 && info.orientation == 1)
            info.orientation = ExifOrientation(p + at + 2, length - 2);
        at += length;
        if (code == 0xDA) {  // SOS: entropy-coded data up to the next marker
            if (!haveFrame) {
                info.error = QStringLiteral("bad JPEG data");
                return info;
            }
            // Ns, the number of components in this scan, follows the length.
            if (haveScan || length < 3 || p[at - length + 2] != frameComponents)
                info.singleScanSequential = false;
            haveScan = true;
            while (true) {
                const void* ff = std::memchr(p + at, 0xFF, std::size_t(n - at));
                if (!ff) {
                    info.error = QStringLiteral("truncated JPEG data");
                    return info;
                }
                at = reinterpret_cast<bytes::Ptr>(ff) - p;
                if (at + 1 >= n) {
                    info.error = QStringLiteral("truncated JPEG data");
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

void OnMessage(j_common_ptr, int) {}

// Everything that outlives a longjmp out of libjpeg lives here, made before
// the jump point, so that no destructor is ever skipped.
struct State {
    explicit State(const DecodeOptions& options) : sink(options) {}
    jpeg_decompress_struct cinfo{};
    ErrorManager err{};
    PictureSink sink;
    bool created = false;
};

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
    jpeg_start_decompress(&cinfo);
    const int channels = cinfo.output_components;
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
            // Adobe's CMYK is stored inverted: each byte is 255 minus the
            // ink, so red is (255 - C) * (255 - K) / 255.
            for (std::uint32_t x = 0; x < w; ++x) {
                const JSAMPLE* p = row + 4 * std::size_t(x);
                const int k = p[3];
                const JSAMPLE r = JSAMPLE(p[0] * k / 255), g = JSAMPLE(p[1] * k / 255), b = JSAMPLE(p[2] * k / 255);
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
    if (!info.error.isEmpty())
        return Refused(info.error);
    if (info.width == 0 || info.height == 0)
        return Refused("unsupported JPEG (no height)");
    // Sequential Huffman-coded data spends at least two bits on every 8x8
    // block of a full-resolution component (a DC code and an end-of-block
    // code); one bit a block is asked for, so a small file cannot claim a
    // huge size, and in a single scan it is decoded a row of blocks at a time.
    // Progressive and arithmetic-coded data can code many blocks in a few
    // bits, and they and multi-scan data keep every coefficient in memory, so
    // those are held to the pixel limit.
    const qint64 blocks = ((info.width + 7) / 8) * ((info.height + 7) / 8);
    if (info.singleScanSequential) {
        if (blocks / 8 > bytes.size())
            return Refused("picture too large for its data");
    } else if (info.width * info.height > kMaxWholePixels) {
        return Refused("picture too large");
    }
    State st(options);
    const bool ok = Decode(bytes, st);
    if (st.created)
        jpeg_destroy_decompress(&st.cinfo);
    if (st.sink.stopped())
        return Stopped(st.sink.control());
    if (!ok)
        return Refused("damaged JPEG data");
    return st.sink.finish(info.orientation);
}
