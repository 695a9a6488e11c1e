/*
 * Shrinks a JPEG in two steps while it is being decoded: libjpeg scales by eighths in the DCT,
 * then whole boxes of the scaled pixels are averaged as the rows arrive. ReadJpegReduced owns the
 * State, Decode fills it, and Upright turns the finished image. A libjpeg error jumps back into
 * Decode, which returns false; ReadJpegReduced releases the decoder on success and failure alike.
 * Without libjpeg, a stub returns a null image with an error.
 */
#include "ui/jpeg_reader.h"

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

namespace {

// `pub` must stay first: libjpeg knows only its address, and OnError casts that back to the whole
// struct.
struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

void OnError(j_common_ptr cinfo)
{
    std::longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1);
}

// Drops warnings and traces; libjpeg goes on decoding after them, so they don't make Decode fail.
void OnMessage(j_common_ptr, int) {}

// Everything that outlives a longjmp out of libjpeg lives here, made before
// the jump point, so that no destructor is ever skipped.
struct State {
    jpeg_decompress_struct cinfo{};
    ErrorManager err{};
    std::vector<JSAMPLE> row;
    std::vector<std::uint32_t> columns;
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
    // A quarter turn clockwise and then a left-right flip swaps x and y: with height h, (x, y)
    // goes to (h-1-y, x) and then to (y, x).
    case 5: return image.transformed(QTransform().rotate(90)).mirrored(true, false);
    case 6: t.rotate(90); break;
    case 7: return image.transformed(QTransform().rotate(-90)).mirrored(true, false);
    case 8: t.rotate(-90); break;
    default: return image;
    }
    return image.transformed(t);
}

// Only trivially destructible locals from here on: libjpeg may longjmp back
// to the setjmp below from any of its calls.
bool Decode(const QByteArray& bytes, QSize atLeast, State& st)
{
    // Has to come before the first libjpeg call, since OnError jumps here; setjmp then returns a
    // second time with a nonzero value.
    if (setjmp(st.err.jump))
        return false;
    jpeg_decompress_struct& cinfo = st.cinfo;
    // Fills in the default handlers, one of which ends the process on an error, so the overrides
    // must follow it.
    cinfo.err = jpeg_std_error(&st.err.pub);
    st.err.pub.error_exit = OnError;
    st.err.pub.emit_message = OnMessage;
    jpeg_create_decompress(&cinfo);
    // Set only once creation has succeeded, so the caller never destroys a decoder that was not
    // made.
    st.created = true;
    // libjpeg reads straight from `bytes` without copying, so they must stay in place until
    // decoding ends.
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

    // The smallest DCT scale M/8 that keeps both sides at least `atLeast`.
    const std::uint32_t w = cinfo.image_width, h = cinfo.image_height;
    const std::uint32_t needW = std::min<std::uint32_t>(w, std::uint32_t(std::max(1, atLeast.width())));
    const std::uint32_t needH = std::min<std::uint32_t>(h, std::uint32_t(std::max(1, atLeast.height())));
    cinfo.scale_denom = 8;
    cinfo.scale_num = 8;
    // For a 65500 x 65500 picture and a target of 256 x 256, m = 1 gives (65500 + 7) / 8 = 8188,
    // already enough. Rounding up matches libjpeg's own output size.
    for (unsigned m = 1; m < 8; ++m) {
        if ((std::uint64_t(w) * m + 7) / 8 >= needW && (std::uint64_t(h) * m + 7) / 8 >= needH) {
            cinfo.scale_num = m;
            break;
        }
    }
    cinfo.dct_method = JDCT_ISLOW;
    jpeg_start_decompress(&cinfo);
    const std::uint32_t outW0 = cinfo.output_width, outH0 = cinfo.output_height;
    const int channels = cinfo.output_components;
    if (outW0 == 0 || outH0 == 0 || (channels != 1 && channels != 3 && channels != 4))
        return false;

    // Then whole boxes of kx x ky scaled pixels, towards `atLeast`.
    const std::uint32_t kx = std::max<std::uint32_t>(1, outW0 / std::max<std::uint32_t>(1, needW));
    const std::uint32_t ky = std::max<std::uint32_t>(1, outH0 / std::max<std::uint32_t>(1, needH));
    // 8188 scaled columns for a target of 256 give kx = 31 and outW = 265; the last box has only
    // 8188 - 264 * 31 = 4 columns.
    const std::uint32_t outW = (outW0 + kx - 1) / kx, outH = (outH0 + ky - 1) / ky;
    st.image = QImage(int(outW), int(outH), QImage::Format_RGB32);
    if (st.image.isNull())
        return false;
    // CMYK rows are turned into RGB before they are summed.
    const int summed = channels == 1 ? 1 : 3;
    st.row.resize(std::size_t(outW0) * std::size_t(channels));
    st.columns.resize(std::size_t(outW0) * std::size_t(summed));
    const std::size_t sumBytes = st.columns.size();

    JSAMPROW rows[1] = {st.row.data()};
    std::uint32_t* columns = st.columns.data();
    JSAMPLE* row = st.row.data();
    for (std::uint32_t oy = 0; oy < outH; ++oy) {
        std::fill(st.columns.begin(), st.columns.end(), 0u);
        const std::uint32_t y0 = oy * ky, y1 = std::min(outH0, y0 + ky);
        for (std::uint32_t y = y0; y < y1; ++y) {
            if (jpeg_read_scanlines(&cinfo, rows, 1) != 1)
                return false;
            if (channels == 4) {
                // Adobe's CMYK is stored inverted: each byte is 255 minus the
                // ink, so red is (255 - C) * (255 - K) / 255.
                for (std::uint32_t x = 0; x < outW0; ++x) {
                    // Converts in place: pixel x is read from 4x on and written from 3x on, so no
                    // unread pixel is overwritten.
                    const JSAMPLE* p = row + 4 * std::size_t(x);
                    const int k = p[3];
                    const JSAMPLE r = JSAMPLE(p[0] * k / 255), g = JSAMPLE(p[1] * k / 255), b = JSAMPLE(p[2] * k / 255);
                    row[3 * std::size_t(x)] = r;
                    row[3 * std::size_t(x) + 1] = g;
                    row[3 * std::size_t(x) + 2] = b;
                }
            }
            for (std::size_t i = 0; i < sumBytes; ++i)
                columns[i] += row[i];
        }
        auto* out = reinterpret_cast<QRgb*>(st.image.scanLine(int(oy)));
        const std::uint64_t n0 = y1 - y0;
        for (std::uint32_t ox = 0; ox < outW; ++ox) {
            const std::uint32_t x0 = ox * kx, x1 = std::min(outW0, x0 + kx);
            std::uint64_t sum[3] = {0, 0, 0};
            for (std::uint32_t x = x0; x < x1; ++x)
                for (int c = 0; c < summed; ++c)
                    sum[c] += columns[std::size_t(x) * std::size_t(summed) + std::size_t(c)];
            // Boxes at the right and bottom edges can be smaller, so the divisor is the real pixel
            // count. Adding n / 2 rounds to nearest: a sum of 1018 over 4 pixels gives 255.
            const std::uint64_t n = n0 * (x1 - x0);
            int v[3] = {0, 0, 0};
            for (int c = 0; c < summed; ++c)
                v[c] = int((sum[c] + n / 2) / n);
            out[ox] = summed == 1 ? qRgb(v[0], v[0], v[0]) : qRgb(v[0], v[1], v[2]);
        }
    }
    jpeg_finish_decompress(&cinfo);
    return true;
}

}  // namespace

bool HaveReducedJpegReader() { return true; }

// `error` must not be null; on success it is left as it was.
QImage ReadJpegReduced(const QByteArray& bytes, QSize atLeast, int orientation, QString* error)
{
    State st;
    const bool ok = Decode(bytes, atLeast, st);
    if (st.created)
        jpeg_destroy_decompress(&st.cinfo);
    if (!ok) {
        *error = QStringLiteral("damaged JPEG data");
        return {};
    }
    return Upright(st.image, orientation);
}

#endif
