#include "ui/decode/jpeg_reader.h"

#include <QTransform>

#ifndef VANTREL_HAVE_LIBJPEG

bool HaveReducedJpegReader() { return false; }

QImage ReadJpegReduced(const QByteArray&, QSize, int, QString* error)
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

#include "ui/decode/area_reducer.h"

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
    AreaReducer reducer;
    QImage image;
    bool created = false;
};

// The upright picture for an EXIF orientation (TIFF tag 0x0112).
QImage Upright(const QImage& image, int orientation)
{
    QTransform t;
    switch (orientation) {
    case 2: return image.mirrored(true, false);
    case 3: t.rotate(180); break;
    case 4: return image.mirrored(false, true);
    case 5: return image.transformed(QTransform().rotate(90)).mirrored(true, false);
    case 6: t.rotate(90); break;
    case 7: return image.transformed(QTransform().rotate(-90)).mirrored(true, false);
    case 8: t.rotate(-90); break;
    default: return image;
    }
    return image.transformed(t);
}

// The DCT scale M/8 to decode a w x h picture of `fileBytes` bytes at, for a
// result of needW x needH. libjpeg's scaled IDCT averages coded (not linear)
// values over squares of 8/M pixels, which darkens a hard edge inside such a
// square. The smallest M that keeps the size (squares of 8 x 8 for a 6000 x
// 4000 picture) loses most there: a hard-edged logo scores 51 dB at 32x32
// against the full decode's linear-light average. Such pictures are flat
// between their edges and compress to well under a bit per pixel, so libjpeg
// decodes them fast, and twice the size (squares of 4 x 4: 55 dB) costs little
// more. A photo's data is heavier, twice the size costs more there, and its
// fine texture scores no better for it (59.6 dB at the smallest M, 57.4 at
// twice; docs/benchmarks.md).
unsigned DctScale(std::uint32_t w, std::uint32_t h, std::uint32_t needW, std::uint32_t needH, qint64 fileBytes)
{
    const bool light = double(fileBytes) * 8 < double(w) * double(h);  // under one bit a pixel
    const std::uint64_t oversample = light ? 2 : 1;
    for (unsigned m = 1; m < 8; ++m) {
        if ((std::uint64_t(w) * m + 7) / 8 >= std::min<std::uint64_t>(w, oversample * needW) &&
            (std::uint64_t(h) * m + 7) / 8 >= std::min<std::uint64_t>(h, oversample * needH))
            return m;
    }
    return 8;
}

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
    cinfo.scale_denom = 8;
    cinfo.scale_num = DctScale(w, h, needW, needH, bytes.size());
    cinfo.dct_method = JDCT_ISLOW;
    jpeg_start_decompress(&cinfo);
    const std::uint32_t scaledW = cinfo.output_width, scaledH = cinfo.output_height;
    const int channels = cinfo.output_components;
    if (scaledW == 0 || scaledH == 0 || (channels != 1 && channels != 3 && channels != 4))
        return false;
    // Exactly `size` from the DCT-scaled rows, by the linear-light area
    // average; a picture that needs no shrinking is kept as it decodes.
    const bool reduce = scaledW > needW || scaledH > needH;
    const std::size_t rowBytes = std::size_t(scaledW) * std::size_t(channels);
    if (reduce) {
        if (!st.reducer.start(scaledW, scaledH, QSize(int(needW), int(needH)), false, channels == 1, false, rowBytes))
            return false;
    } else {
        st.image = QImage(int(scaledW), int(scaledH), QImage::Format_RGB32);
        st.row.resize(rowBytes);
        if (st.image.isNull())
            return false;
    }
    for (std::uint32_t y = 0; y < scaledH; ++y) {
        JSAMPLE* row = reduce ? st.reducer.row() : st.row.data();
        JSAMPROW rows[1] = {row};
        if (jpeg_read_scanlines(&cinfo, rows, 1) != 1)
            return false;
        if (channels == 4) {
            // Adobe's CMYK is stored inverted: each byte is 255 minus the
            // ink, so red is (255 - C) * (255 - K) / 255.
            for (std::uint32_t x = 0; x < scaledW; ++x) {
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
                st.reducer.addRow<JSAMPLE, 1>();
            else
                st.reducer.addRow<JSAMPLE, 3>();
            continue;
        }
        auto* out = reinterpret_cast<QRgb*>(st.image.scanLine(int(y)));
        for (std::uint32_t x = 0; x < scaledW; ++x) {
            const JSAMPLE* p = row + (channels == 1 ? std::size_t(x) : 3 * std::size_t(x));
            out[x] = channels == 1 ? qRgb(p[0], p[0], p[0]) : qRgb(p[0], p[1], p[2]);
        }
    }
    if (reduce)
        st.image = st.reducer.image();
    jpeg_finish_decompress(&cinfo);
    return true;
}

}  // namespace

bool HaveReducedJpegReader() { return true; }

QImage ReadJpegReduced(const QByteArray& bytes, QSize size, int orientation, QString* error)
{
    State st;
    const bool ok = Decode(bytes, size, st);
    if (st.created)
        jpeg_destroy_decompress(&st.cinfo);
    if (!ok) {
        *error = QStringLiteral("damaged JPEG data");
        return {};
    }
    return Upright(st.image, orientation);
}

#endif
