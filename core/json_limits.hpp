// JSON from outside the program (replies of the dispatch service and the support ingress,
// request bodies, Socket.IO packets, the JSON text inside posted fields) is parsed within two
// bounds: its nesting depth and its number of values. A first pass reads the text without
// building anything (its memory grows only with the depth) and refuses a text beyond either
// bound; only a text within both is built as a document. So a refused text costs no memory
// beyond itself, an accepted one a bounded amount, and no document deeper than the bound ever
// reaches code that recurses over it (serialising a document thousands of levels deep would
// overflow a thread's stack).
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace halvora {

// Far deeper than anything the station reads (settings and tone sets are three levels deep, the
// dispatch service's replies four).
inline constexpr int MAX_JSON_DEPTH = 32;

// The most values one text may hold, objects, arrays and scalars counted alike (a key is not
// counted; its value is). The largest texts the station reads are the dispatch service's
// pager-group list, at most 1000 pager groups (the sync refuses more) of about 25 fields, some
// 26,000 values, and a tone file posted from the settings page, of the same order. 200,000 is
// eight times that. A built value takes at most about 160 bytes beyond its own text (measured
// with nlohmann::json: an object member with a key of its own holding an empty object), so an
// accepted document holds at most some 32 MB beyond the text, and a hostile 30 MB reply of
// ten million empty objects is refused by the first pass at value 200,001, before any of it is
// built.
inline constexpr std::size_t MAX_JSON_VALUES = 200'000;

struct JsonBounds {
  int max_depth = MAX_JSON_DEPTH;
  std::size_t max_values = MAX_JSON_VALUES;
};

// Why a text is refused: "nests deeper than 32 levels", "holds more than 200000 values" or the
// parser's message (as an excerpt: it quotes the text). Nothing is built.
struct JsonRefused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The reason `text` is refused, or nullopt when it is JSON within `bounds`.
std::optional<std::string> json_refusal(std::string_view text, const JsonBounds& bounds = {});

// The parsed document; throws JsonRefused for a text that is not JSON or lies beyond a bound.
template <class Json = nlohmann::json>
Json parse_json_bounded_or_throw(std::string_view text, const JsonBounds& bounds = {}) {
  if (std::optional<std::string> why = json_refusal(text, bounds)) throw JsonRefused(*why);
  return Json::parse(text);
}

// The parsed document, or nullopt for a text that is not JSON or lies beyond a bound.
template <class Json = nlohmann::json>
std::optional<Json> parse_json_bounded(std::string_view text, const JsonBounds& bounds = {}) {
  if (json_refusal(text, bounds)) return std::nullopt;
  try {
    return Json::parse(text);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace halvora
