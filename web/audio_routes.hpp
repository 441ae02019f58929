// The GUI's recording routes: one recorded audio file served inline, and the list of the
// recordings folder.
#pragma once

#include "web/http_server.hpp"

namespace halvora::web {

// The route key of the audio file route (the server sends every GET below "/audio/" to it); the
// file name is the rest of the request path.
inline constexpr const char* AUDIO_FILE_ROUTE = "/audio/<path:filename>";
inline constexpr const char* AUDIO_FILE_PREFIX = "/audio/";

// GET /audio/<name>: the file `name` of the audio folder, inline with its extension's type.
HttpResponse audio_files(const HttpRequest& request);
// GET /api/audio_files: the entry names of the recordings folder as a JSON array inside a JSON
// string.
HttpResponse send_audio_files(const HttpRequest& request);

// Registers the two routes above.
void register_audio_routes();

}  // namespace halvora::web
