// Decimal numbers as text, in the shortest form that reads back to the same value, always
// with a fractional part or an exponent: 14.0, 0.0033, -1.5, 1e-05, 1.5e+16.
#pragma once

#include <optional>
#include <string>

namespace halvora {

std::string format_decimal(double value);

// Parses a whole decimal integer (optional sign, digits, nothing else).
std::optional<long long> parse_integer(const std::string& text);
// Parses a decimal value in decimal or exponent notation (also "inf" and "nan").
std::optional<double> parse_decimal(const std::string& text);

}  // namespace halvora
