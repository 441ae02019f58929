/*
 * Converts posted JSON into the plain types the settings use. Handlers first take the whole body
 * through json_object_body, then convert single members. The number conversions report an unusable
 * value as nullopt and leave the error message to the caller, while value_text and
 * json_object_body throw.
 */
#include "web/posted_values.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/json_limits.hpp"
#include "core/number_text.hpp"

namespace halvora::web {

std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

bool has_line_break(const std::string& text) {
  return text.find_first_of("\r\n") != std::string::npos;
}

// The declared content type is checked before the body is parsed, and the parse is bounded in
// depth, so deeply nested input is refused rather than followed.
ojson json_object_body(const HttpRequest& request) {
  request.require_json_content_type();
  auto parsed = parse_json_bounded<ojson>(request.body);
  if (!parsed) throw BadRequest("The request body is not JSON, or nests too deep");
  ojson body = std::move(*parsed);
  if (!body.is_object()) throw BadRequest("The request body is not a JSON object");
  return body;
}

std::string value_text(const ojson& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_null()) return "None";
  // Floats must be tested before is_number, which is true for them as well.
  if (v.is_number_float()) return format_decimal(v.get<double>());
  if (v.is_number()) return v.dump();
  throw std::invalid_argument("not a plain value: " + v.dump());
}

std::optional<long long> as_integer(const ojson& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<unsigned long long>();
    if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
      return std::nullopt;
    return static_cast<long long>(u);
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The limit lies just below the largest long long (about 9.22e18), because casting a double
    // outside the range of the target type is undefined.
    if (!std::isfinite(d) || std::fabs(d) > 9e18) return std::nullopt;
    return static_cast<long long>(d);  // truncates, as int() of a float does
  }
  if (v.is_string()) return parse_integer(trim(v.get<std::string>()));
  return std::nullopt;
}

std::optional<int> as_int(const ojson& v) {
  const auto n = as_integer(v);
  // Narrowing comes after the check: 3000000000 fits a long long but not an int, so it gives
  // nullopt.
  if (!n || *n < std::numeric_limits<int>::min() || *n > std::numeric_limits<int>::max())
    return std::nullopt;
  return static_cast<int>(*n);
}

std::optional<double> as_number(const ojson& v) {
  std::optional<double> d;
  if (v.is_boolean()) d = v.get<bool>() ? 1.0 : 0.0;
  else if (v.is_number()) d = v.get<double>();
  else if (v.is_string()) d = parse_decimal(trim(v.get<std::string>()));
  // One test after all conversions, so it covers numbers and texts alike.
  if (d && !std::isfinite(*d)) return std::nullopt;
  return d;
}

bool truth_value(const ojson& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  // Only the length counts: "0" and "false" are true.
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return true;
}

}  // namespace halvora::web
