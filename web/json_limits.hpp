// JSON from outside (request bodies, Socket.IO packets, the JSON text inside posted fields) is
// parsed with a bound on its nesting: deeper documents are refused before anything recurses
// over them (serialising a document thousands of levels deep would overflow a thread's stack).
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace halvora::web {

// Far deeper than anything the pages send (settings and tone sets are three levels deep).
inline constexpr int MAX_JSON_DEPTH = 32;

// The parsed document, or nullopt when the text is not JSON or nests deeper than max_depth.
// The parser keeps its own stack; its callback refuses a container opened too deep before any
// recursion over the document can happen.
template <class Json = nlohmann::json>
std::optional<Json> parse_json_bounded(std::string_view text, int max_depth = MAX_JSON_DEPTH) {
  struct TooDeep {};
  auto guard = [max_depth](int depth, typename Json::parse_event_t event, Json&) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= max_depth) {
      throw TooDeep{};
    }
    return true;
  };
  try {
    return Json::parse(text, guard);
  } catch (const TooDeep&) {
    return std::nullopt;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace halvora::web
