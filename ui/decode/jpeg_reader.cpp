#include "ui/decode/jpeg_reader.h"

#ifndef VANTREL_HAVE_LIBJPEG

bool HaveReducedJpegReader() { return false; }

QImage ReadJpegReduced(const QByteArray&, QSize, int, QString* error, QList<QImage>*)
{
    *error = QStringLiteral("no JPEG reader");
    return {};
}

#else

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <vector>

#include <jpeglib.h>

#include "ui/decode/reduced.h"

namespace {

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
    jpeg_decompress_struct cinfo{};
    ErrorManager err{};
    std::vector<JSAMPLE> row;
    AreaAverage average;
    QImage image;  // the picture at its own size, when it needs no shrinking
    bool reduced = false;
    bool created = false;
};

// Only trivially destructible locals from here on: libjpeg may longjmp back
// to the setjmp below from any of its calls.
bool Decode(const QByteArray& bytes, QSize size, State& st)
{
    if (setjmp(st.err.jump))
        return false;
    jpeg_decompress_struct& cinfo = st.cinfo;
    cinfo.err = jpeg_std_error(&st.err.pub);
    st.err.pub.error_exit = OnError;
    st.err.pub.emit_message = OnMessage;
    jpeg_create_decompress(&cinfo);
    st.created = true;
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.constData()), static_cast<unsigned long>(bytes.size()));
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
    const std::uint32_t needW = std::min<std::uint32_t>(w, std::uint32_t(std::max(1, size.width())));
    const std::uint32_t needH = std::min<std::uint32_t>(h, std::uint32_t(std::max(1, size.height())));
    // A picture that needs no shrinking is kept as it decodes.
    const bool reduce = needW < w || needH < h;
    // Full scale, always. libjpeg's scaled IDCT averages coded (not linear)
    // values over squares of 8/M pixels, which a hard edge inside such a
    // square does not survive: a diagram scores 34 dB at 1/8 and 41 dB at 4/8
    // against the linear-light average of its full decode, and even a
    // photo's edge cells fall to 51 dB where a thin frame runs along its
    // border (docs/benchmarks.md). Entropy decoding takes most of the time
    // at any scale, so full scale costs little more.
    cinfo.scale_denom = 8;
    cinfo.scale_num = 8;
    cinfo.dct_method = JDCT_ISLOW;
    jpeg_start_decompress(&cinfo);
    const int channels = cinfo.output_components;
    if (cinfo.output_width != w || cinfo.output_height != h || (channels != 1 && channels != 3 && channels != 4))
        return false;
    const Footprints fx = Footprints::Whole(w, needW), fy = Footprints::Whole(h, needH);
    const std::size_t rowBytes = std::size_t(w) * std::size_t(channels);
    if (reduce) {
        if (!StartReduced(st.average, fx, fy, false, rowBytes))
            return false;
    } else {
        st.image = QImage(int(w), int(h), QImage::Format_RGB32);
        st.row.resize(rowBytes);
        if (st.image.isNull())
            return false;
    }
    for (std::uint32_t y = 0; y < h; ++y) {
        JSAMPLE* row = reduce ? st.average.row() : st.row.data();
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
        if (reduce) {
            if (channels == 1)
                st.average.addRow<pixel::Grey8>();
            else
                st.average.addRow<pixel::Rgb8>();
            continue;
        }
        auto* out = reinterpret_cast<QRgb*>(st.image.scanLine(int(y)));
        for (std::uint32_t x = 0; x < w; ++x) {
            const JSAMPLE* p = row + (channels == 1 ? std::size_t(x) : 3 * std::size_t(x));
            out[x] = channels == 1 ? qRgb(p[0], p[0], p[0]) : qRgb(p[0], p[1], p[2]);
        }
    }
    st.reduced = reduce;
    jpeg_finish_decompress(&cinfo);
    return true;
}

}  // namespace

bool HaveReducedJpegReader() { return true; }

QImage ReadJpegReduced(const QByteArray& bytes, QSize size, int orientation, QString* error, QList<QImage>* averages)
{
    State st;
    const bool ok = Decode(bytes, size, st);
    if (st.created)
        jpeg_destroy_decompress(&st.cinfo);
    if (!ok) {
        *error = QStringLiteral("damaged JPEG data");
        return {};
    }
    return st.reduced ? FinishReduced(st.average, orientation, averages) : Upright(st.image, orientation);
}

#endif
