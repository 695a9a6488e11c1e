#pragma once
// Comparing a decoded picture with what another decoder made of the file, and
// what the tests must know about the build they run in.
#include <QImage>
#include <QString>

#include <algorithm>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__) || (defined(__has_feature) && __has_feature(address_sanitizer))
// AddressSanitizer's allocator is not held by the decoder's address-space
// limit, and it runs everything slower.
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

inline QString Hex(QRgb c) { return QStringLiteral("#%1").arg(c, 8, 16, QLatin1Char('0')); }

// The first pixel where two straight ARGB images differ by more than `codes`
// in alpha or, where either is at least `colourFrom` opaque, in colour
// (colour under alpha 0 is nothing); empty where they agree.
inline QString FirstDifference(const QImage& ours, const QImage& expected, int codes, int colourFrom)
{
    if (ours.size() != expected.size())
        return QStringLiteral("size %1x%2, expected %3x%4")
            .arg(ours.width()).arg(ours.height()).arg(expected.width()).arg(expected.height());
    const QImage a = ours.convertToFormat(QImage::Format_ARGB32), b = expected.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            bool off = std::abs(qAlpha(p) - qAlpha(q)) > codes;
            if (std::max(qAlpha(p), qAlpha(q)) >= colourFrom)
                off = off || std::abs(qRed(p) - qRed(q)) > codes || std::abs(qGreen(p) - qGreen(q)) > codes ||
                      std::abs(qBlue(p) - qBlue(q)) > codes;
            if (off)
                return QStringLiteral("(%1, %2) is %3, expected %4").arg(x).arg(y).arg(Hex(p), Hex(q));
        }
    return {};
}
