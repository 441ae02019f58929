// Reading the JSON that the pages post: the body as an object, and its values converted the
// way the settings are (integers, decimals, truth values, text).
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "web/http_server.hpp"

namespace halvora::web {

using ojson = nlohmann::ordered_json;

// The body as an ordered JSON object (members in posted order); BadRequest when the body is
// not declared as JSON, is not JSON, or is not an object.
ojson json_object_body(const HttpRequest& request);

// A value's text as it would be stored: strings as they are, true/false as "True"/"False",
// null as "None", numbers in their plain form. Throws std::invalid_argument for arrays/objects.
std::string value_text(const ojson& v);

// An integer from a JSON integer, a float (truncated), a boolean or a decimal text; nullopt
// when the value is none of these or out of range.
std::optional<long long> as_integer(const ojson& v);
std::optional<int> as_int(const ojson& v);
// A finite decimal from a number, a boolean or a decimal text ("inf"/"nan" are refused: they
// would not read back from the settings file).
std::optional<double> as_number(const ojson& v);
// false, null, 0, "", [] and {} are false; anything else is true.
bool truth_value(const ojson& v);

// Text without surrounding white space.
std::string trim(const std::string& text);
// A line break in a stored value would end its entry and let the rest become keys or sections.
bool has_line_break(const std::string& text);

}  // namespace halvora::web
