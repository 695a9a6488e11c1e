#pragma once
// How a source row's pixels are stored: every layout a reader hands the area
// average (area_average.h), in one place. Each layout reads one pixel's colour
// codes and alpha, and says how many bytes a pixel takes and how many bits its
// codes have; layouts without alpha give alpha 1 of a largest 1.
#include <QRgb>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

namespace pixel {
inline std::uint32_t Load32(const std::uint8_t* p)
{
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline unsigned Be16(const std::uint8_t* p)
{
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    if constexpr (std::endian::native == std::endian::little)
        v = __builtin_bswap16(v);
    return v;
}
inline unsigned Native16(const std::uint8_t* p, int i)
{
    std::uint16_t v;
    std::memcpy(&v, p + 2 * i, 2);
    return v;
}

struct Grey8 {
    static constexpr int kBytes = 1, kBits = 8;
    static constexpr unsigned kAlphaMax = 1;
    static void Read(const std::uint8_t* p, unsigned c[4]) { c[0] = c[1] = c[2] = p[0], c[3] = 1; }
};
// Red, green and blue a byte each, in `Bytes` bytes a pixel: three, or four
// whose fourth is not alpha (padding, or alpha the picture does not use).
template <int Bytes>
struct RgbBytes {
    static constexpr int kBytes = Bytes, kBits = 8;
    static constexpr unsigned kAlphaMax = 1;
    static void Read(const std::uint8_t* p, unsigned c[4]) { c[0] = p[0], c[1] = p[1], c[2] = p[2], c[3] = 1; }
};
template <int Bytes>
struct BgrBytes {
    static constexpr int kBytes = Bytes, kBits = 8;
    static constexpr unsigned kAlphaMax = 1;
    static void Read(const std::uint8_t* p, unsigned c[4]) { c[0] = p[2], c[1] = p[1], c[2] = p[0], c[3] = 1; }
};
using Rgb8 = RgbBytes<3>;
using Bgr8 = BgrBytes<3>;
using Rgbx8 = RgbBytes<4>;
using Bgrx8 = BgrBytes<4>;
struct Rgba8 {
    static constexpr int kBytes = 4, kBits = 8;
    static constexpr unsigned kAlphaMax = 255;
    static void Read(const std::uint8_t* p, unsigned c[4]) { c[0] = p[0], c[1] = p[1], c[2] = p[2], c[3] = p[3]; }
};
struct Bgra8 {
    static constexpr int kBytes = 4, kBits = 8;
    static constexpr unsigned kAlphaMax = 255;
    static void Read(const std::uint8_t* p, unsigned c[4]) { c[0] = p[2], c[1] = p[1], c[2] = p[0], c[3] = p[3]; }
};
// Red, green, blue premultiplied by alpha, then alpha, a byte each (libtiff's
// RGBA rows): colour taken back to straight first, as for
// Argb32Premultiplied below.
struct Rgba8Premultiplied {
    static constexpr int kBytes = 4, kBits = 8;
    static constexpr unsigned kAlphaMax = 255;
    static void Read(const std::uint8_t* p, unsigned c[4])
    {
        const QRgb v = qUnpremultiply(qRgba(p[0], p[1], p[2], p[3]));
        c[0] = unsigned(qRed(v)), c[1] = unsigned(qGreen(v)), c[2] = unsigned(qBlue(v)), c[3] = p[3];
    }
};
// QImage::Format_RGB32 and Format_ARGB32: one native 32-bit 0xAARRGGBB.
struct Rgb32 {
    static constexpr int kBytes = 4, kBits = 8;
    static constexpr unsigned kAlphaMax = 1;
    static void Read(const std::uint8_t* p, unsigned c[4])
    {
        const std::uint32_t v = Load32(p);
        c[0] = (v >> 16) & 0xFF, c[1] = (v >> 8) & 0xFF, c[2] = v & 0xFF, c[3] = 1;
    }
};
struct Argb32 {
    static constexpr int kBytes = 4, kBits = 8;
    static constexpr unsigned kAlphaMax = 255;
    static void Read(const std::uint8_t* p, unsigned c[4])
    {
        const std::uint32_t v = Load32(p);
        c[0] = (v >> 16) & 0xFF, c[1] = (v >> 8) & 0xFF, c[2] = v & 0xFF, c[3] = v >> 24;
    }
};
// QImage::Format_ARGB32_Premultiplied: colour taken back to straight first.
struct Argb32Premultiplied {
    static constexpr int kBytes = 4, kBits = 8;
    static constexpr unsigned kAlphaMax = 255;
    static void Read(const std::uint8_t* p, unsigned c[4])
    {
        const std::uint32_t v = qUnpremultiply(Load32(p));
        c[0] = (v >> 16) & 0xFF, c[1] = (v >> 8) & 0xFF, c[2] = v & 0xFF, c[3] = v >> 24;
    }
};
// 16-bit samples, big-endian as PNG stores them.
struct Rgb16Be {
    static constexpr int kBytes = 6, kBits = 16;
    static constexpr unsigned kAlphaMax = 1;
    static void Read(const std::uint8_t* p, unsigned c[4]) { c[0] = Be16(p), c[1] = Be16(p + 2), c[2] = Be16(p + 4), c[3] = 1; }
};
struct Rgba16Be {
    static constexpr int kBytes = 8, kBits = 16;
    static constexpr unsigned kAlphaMax = 65535;
    static void Read(const std::uint8_t* p, unsigned c[4])
    {
        c[0] = Be16(p), c[1] = Be16(p + 2), c[2] = Be16(p + 4), c[3] = Be16(p + 6);
    }
};
// Three native 16-bit samples in `Bytes` bytes a pixel: six (libtiff's
// decoded rows), or eight whose last two are not alpha (QImage::Format_RGBX64).
template <int Bytes>
struct Rgb16Native {
    static constexpr int kBytes = Bytes, kBits = 16;
    static constexpr unsigned kAlphaMax = 1;
    static void Read(const std::uint8_t* p, unsigned c[4])
    {
        c[0] = Native16(p, 0), c[1] = Native16(p, 1), c[2] = Native16(p, 2), c[3] = 1;
    }
};
using Rgb16 = Rgb16Native<6>;
using Rgbx64 = Rgb16Native<8>;
// QImage::Format_RGBA64 (straight): native 16-bit samples.
struct Rgba64 {
    static constexpr int kBytes = 8, kBits = 16;
    static constexpr unsigned kAlphaMax = 65535;
    static void Read(const std::uint8_t* p, unsigned c[4])
    {
        c[0] = Native16(p, 0), c[1] = Native16(p, 1), c[2] = Native16(p, 2), c[3] = Native16(p, 3);
    }
};

// The layouts libtiff decodes beside the common ones: grey with alpha, 16-bit
// grey, and associated (premultiplied) alpha at 16 bits. libtiff's RGBA
// routine drops the alpha of 16-bit grey and keeps only 8 bits, so the TIFF
// reader averages these as decoded instead.
inline unsigned Unpremultiply16(unsigned c, unsigned a)
{
    return a == 0 ? 0 : std::min<unsigned>(65535, unsigned((std::uint64_t(c) * 65535 + a / 2) / a));
}
struct Grey16 {
    static constexpr int kBytes = 2, kBits = 16;
    static constexpr unsigned kAlphaMax = 1;
    static void Read(const std::uint8_t* p, unsigned c[4]) { c[0] = c[1] = c[2] = Native16(p, 0), c[3] = 1; }
};
struct GreyAlpha8 {
    static constexpr int kBytes = 2, kBits = 8;
    static constexpr unsigned kAlphaMax = 255;
    static void Read(const std::uint8_t* p, unsigned c[4]) { c[0] = c[1] = c[2] = p[0], c[3] = p[1]; }
};
struct GreyAlpha8Premultiplied {
    static constexpr int kBytes = 2, kBits = 8;
    static constexpr unsigned kAlphaMax = 255;
    static void Read(const std::uint8_t* p, unsigned c[4])
    {
        c[0] = c[1] = c[2] = unsigned(qRed(qUnpremultiply(qRgba(p[0], p[0], p[0], p[1])))), c[3] = p[1];
    }
};
struct GreyAlpha16 {
    static constexpr int kBytes = 4, kBits = 16;
    static constexpr unsigned kAlphaMax = 65535;
    static void Read(const std::uint8_t* p, unsigned c[4])
    {
        c[0] = c[1] = c[2] = Native16(p, 0), c[3] = Native16(p, 1);
    }
};
struct GreyAlpha16Premultiplied {
    static constexpr int kBytes = 4, kBits = 16;
    static constexpr unsigned kAlphaMax = 65535;
    static void Read(const std::uint8_t* p, unsigned c[4])
    {
        c[3] = Native16(p, 1);
        c[0] = c[1] = c[2] = Unpremultiply16(Native16(p, 0), c[3]);
    }
};
struct Rgba16Premultiplied {
    static constexpr int kBytes = 8, kBits = 16;
    static constexpr unsigned kAlphaMax = 65535;
    static void Read(const std::uint8_t* p, unsigned c[4])
    {
        c[3] = Native16(p, 3);
        for (int k = 0; k < 3; ++k)
            c[k] = Unpremultiply16(Native16(p, k), c[3]);
    }
};
// An index, a byte, into the palette of up to 256 opaque colours given to
// the average (AreaAverage::setPalette), which looks each colour's light up
// in a table of the palette's own: a palette picture's rows are summed as
// they are stored, never expanded to colours first.
struct Palette8 {
    static constexpr int kBytes = 1, kBits = 8;
    static constexpr unsigned kAlphaMax = 1;
    static constexpr bool kPalette = true;
};
template <class L>
inline constexpr bool kIsPalette = requires { L::kPalette; };
}  // namespace pixel
