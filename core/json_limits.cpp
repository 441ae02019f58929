/*
 * Checks a JSON text against the depth and value bounds by running nlohmann's SAX parser with a
 * handler that only counts. Parser events answer with a bool: true goes on, false ends the parse,
 * and the reason is stored before false is returned. json_refusal then turns the parser's result
 * and the stored reason into one answer.
 */
#include "core/json_limits.hpp"

#include <fmt/format.h>

#include "core/text_excerpt.hpp"

namespace halvora {

namespace {

// The first pass: counts values and depth as the parser reports them and stops the parse at
// the first value beyond a bound. Keeps nothing of the text.
class BoundsCheck {
 public:
  using json = nlohmann::json;
  explicit BoundsCheck(const JsonBounds& bounds) : bounds_(bounds) {}

  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(json::number_integer_t) { return value(); }
  bool number_unsigned(json::number_unsigned_t) { return value(); }
  bool number_float(json::number_float_t, const json::string_t&) { return value(); }
  bool string(json::string_t&) { return value(); }
  bool binary(json::binary_t&) { return value(); }
  bool start_object(std::size_t) { return open(); }
  bool start_array(std::size_t) { return open(); }
  // A member counts through its value alone: {"a":1} makes two values, the object and the 1.
  bool key(json::string_t&) { return true; }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    refusal_ = text_excerpt(e.what());
    return false;
  }

  const std::optional<std::string>& refusal() const { return refusal_; }

 private:
  bool value() {
    if (++values_ <= bounds_.max_values) return true;
    refusal_ = fmt::format("holds more than {} values", bounds_.max_values);
    return false;
  }
  // A container is checked for depth first, then counted as a value. With max_depth 2, "[[[" is
  // refused at the third bracket, while a bare scalar stays at depth 0.
  bool open() {
    if (++depth_ > bounds_.max_depth) {
      refusal_ = fmt::format("nests deeper than {} levels", bounds_.max_depth);
      return false;
    }
    return value();
  }
  bool close() {
    --depth_;
    return true;
  }

  const JsonBounds bounds_;
  std::size_t values_ = 0;
  int depth_ = 0;
  std::optional<std::string> refusal_;
};

}  // namespace

std::optional<std::string> json_refusal(std::string_view text, const JsonBounds& bounds) {
  BoundsCheck check(bounds);
  const bool complete = nlohmann::json::sax_parse(text, &check);
  if (complete) return std::nullopt;
  return check.refusal() ? check.refusal() : std::optional<std::string>("not JSON");
}

}  // namespace halvora
