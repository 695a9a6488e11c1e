#include "picture/srgb.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace srgb {
double Decode(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }

double Encode(double l)
{
    l = std::clamp(l, 0.0, 1.0);
    return l <= 0.0031308 ? 12.92 * l : 1.055 * std::pow(l, 1.0 / 2.4) - 0.055;
}

namespace {
std::vector<std::uint32_t> LinearTable(int codes)
{
    std::vector<std::uint32_t> t(static_cast<std::size_t>(codes));
    for (int i = 0; i < codes; ++i)
        t[std::size_t(i)] = std::uint32_t(std::lround(Decode(i / double(codes - 1)) * kLinearUnit));
    return t;
}
}  // namespace

const std::uint32_t* Linear8()
{
    static const std::vector<std::uint32_t> table = LinearTable(256);
    return table.data();
}

const std::uint32_t* Linear16()
{
    static const std::vector<std::uint32_t> table = LinearTable(65536);
    return table.data();
}

namespace {
// The nearest 8-bit code by the transfer function itself.
int NearestCode(double linear) { return std::clamp(int(std::lround(Encode(linear) * 255.0)), 0, 255); }

// Where each code begins: the least linear light (a double) that
// NearestCode turns into that code or more. The transfer function's inverse
// at the code's lower half step lands within a few doubles of it; stepping
// from there, one double at a time, to where NearestCode changes finds it
// exactly (the same doubles a halving search over all of them finds, at a
// twentieth of the power functions: the tables are made in every run, also
// the command line's for one small picture).
std::array<double, 256> CodeStarts()
{
    std::array<double, 256> starts{};
    for (int c = 1; c < 256; ++c) {
        double x = std::clamp(Decode((c - 0.5) / 255.0), 0.0, 1.0);
        while (NearestCode(x) < c)
            x = std::nextafter(x, 2.0);
        while (x > 0 && NearestCode(std::nextafter(x, -1.0)) >= c)
            x = std::nextafter(x, -1.0);
        starts[std::size_t(c)] = x;
    }
    return starts;
}
}  // namespace

// Every cell of every average is encoded, three channels each: the code
// where the light's 1/4096 step begins, then the few places where codes
// begin after it (one or two: a code is at least 1/3300 of light wide), give
// the same code as the power function, much faster.
int Encode8(double linear)
{
    constexpr int kSteps = 4096;
    static const std::array<double, 256> starts = CodeStarts();
    // NearestCode(i / kSteps), read off the code starts: the last code
    // starting at or below it.
    static const std::array<std::uint8_t, kSteps> first = [] {
        std::array<std::uint8_t, kSteps> t{};
        int code = 0;
        for (int i = 0; i < kSteps; ++i) {
            while (code < 255 && starts[std::size_t(code) + 1] <= double(i) / kSteps)
                ++code;
            t[std::size_t(i)] = std::uint8_t(code);
        }
        return t;
    }();
    if (!(linear > 0))
        return 0;
    if (linear >= 1)
        return 255;
    int code = first[std::size_t(linear * kSteps)];
    while (code < 255 && linear >= starts[std::size_t(code) + 1])
        ++code;
    return code;
}

// The 16-bit code is smooth in the square root of linear light, so a table of
// 4096 steps there, read between its entries, is within 0.02 of the exact
// code, and some ten times faster than the power function.
std::uint16_t Encode16(double l)
{
    constexpr int kSteps = 4096;
    static const std::vector<double> table = [] {
        std::vector<double> t(kSteps + 2);
        for (int i = 0; i <= kSteps + 1; ++i) {
            const double r = std::min(1.0, double(i) / kSteps);
            t[std::size_t(i)] = Encode(r * r) * 65535.0;
        }
        return t;
    }();
    const double at = std::sqrt(std::clamp(l, 0.0, 1.0)) * kSteps;
    const int i = std::min(int(at), kSteps);
    const double v = table[std::size_t(i)] + (at - i) * (table[std::size_t(i) + 1] - table[std::size_t(i)]);
    return std::uint16_t(std::min(65535.0, v + 0.5));
}
}  // namespace srgb
