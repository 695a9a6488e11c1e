#pragma once
// The sRGB transfer function and the tables the area average reads light
// from: every 8-bit and 16-bit code's linear light, and back from light to
// the nearest code. The average sums linear light, not codes (area_average.h).
#include <cstdint>

namespace srgb {
// The sRGB transfer function, exact: a coded value in [0, 1] to linear light
// in [0, 1], and back.
double Decode(double coded);
double Encode(double linear);

// Linear light is summed in integer units of 2^-24 of full light: sums are
// exact, and the unit (6e-8) is far finer than a 16-bit code's step.
inline constexpr double kLinearUnit = 16777216.0;
// The linear light of every 8-bit and every 16-bit code, in kLinearUnit.
const std::uint32_t* Linear8();
const std::uint32_t* Linear16();
// Linear light in [0, 1] to the nearest 8-bit and 16-bit code.
int Encode8(double linear);
std::uint16_t Encode16(double linear);
}  // namespace srgb
