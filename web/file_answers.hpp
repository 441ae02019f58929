// Helpers shared by the routes that serve files of one folder (log files, recordings): the check
// that a requested name is a bare file name, the lookup of a regular file inside the folder,
// whole-file reading with the reason of a failure, and JSON answers that tolerate text which is
// not valid UTF-8.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "web/http_server.hpp"

namespace halvora::web {

// True when `name` can only name an entry directly inside a folder: not empty, not "." or "..",
// and free of '/', '\\', NUL and other control characters (which could also split a header).
bool is_plain_file_name(const std::string& name);

// True when `dir`/`name` exists and is itself a regular file. A symbolic link is not followed
// (it answers false), so a link placed in the folder cannot lead out of it.
bool is_regular_file_in(const std::string& dir, const std::string& name);

// Reads a whole file into `content`. On failure returns false and sets `error` to the reason
// (errno text with the path) and `missing` to whether the file is gone.
bool read_whole_file(const std::string& path, std::string& content, std::string& error,
                     bool& missing);

// A JSON answer whose strings may hold bytes that are not UTF-8: each such byte becomes U+FFFD.
HttpResponse lenient_json(const nlohmann::json& value, int status = 200);

}  // namespace halvora::web
