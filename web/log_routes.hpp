// The GUI's log routes: the active log file's text, the list of log files, and one log file as
// text or as a download. Requested names are bare file names looked up only in the log folder.
#pragma once

#include "web/http_server.hpp"

namespace halvora::web {

// GET /api/log_data: the active log file's text as a JSON string.
HttpResponse send_log_data(const HttpRequest& request);
// GET /api/log_files: [{"name", "size", "modified"}...], newest first.
HttpResponse list_log_files(const HttpRequest& request);
// GET /api/log_file?name=...: one file of the log folder as a JSON string.
HttpResponse get_log_file(const HttpRequest& request);
// GET /api/log_file_download?name=...: the same file as an attachment.
HttpResponse download_log_file(const HttpRequest& request);

// Registers the four routes above.
void register_log_routes();

}  // namespace halvora::web
