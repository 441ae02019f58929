/*
 * Answers GUI requests for recordings: one handler turns a request path into a checked file path
 * for the server to send, the other lists a folder's entry names. The handlers share no state, and
 * neither is reachable until the registration function has run.
 */
#include "web/audio_routes.hpp"

#include <algorithm>
#include <filesystem>
#include <string>

#include "core/logging.hpp"
#include "core/paths.hpp"
#include "web/file_answers.hpp"

namespace halvora::web {

namespace fs = std::filesystem;

HttpResponse audio_files(const HttpRequest& request) {
  const std::string prefix = AUDIO_FILE_PREFIX;
  // "/audio/a.mp3" gives "a.mp3"; a path without the prefix is taken whole.
  std::string name = request.path.compare(0, prefix.size(), prefix) == 0
                         ? request.path.substr(prefix.size())
                         : request.path;
  // Must precede the name check, which then sees one kind of separator.
  std::replace(name.begin(), name.end(), '\\', '/');
  const HttpResponse not_found = HttpResponse::json({{"error", "Audio file not found"}}, 404);
  if (name.empty()) return not_found;
  if (!is_plain_file_name(name)) return HttpResponse::json({{"error", "Invalid filename"}}, 400);
  const std::string dir = audio_dir();
  if (!is_regular_file_in(dir, name)) return not_found;
  HttpResponse answer;
  answer.file_path = (fs::path(dir) / name).string();
  answer.body = not_found.body;  // should the file go before it is sent
  return answer;
}

HttpResponse send_audio_files(const HttpRequest&) {
  nlohmann::json names = nlohmann::json::array();
  std::error_code ec;
  // The error_code overload reports a missing folder through ec instead of throwing.
  fs::directory_iterator it(RECORDINGS_DIR, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    HLV_WARNING("Error listing audio files: {}", ec.message());
  }
  // A missing folder (no recording yet) lists nothing.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  // File names need not be valid UTF-8; with the default handler, dump would throw on such a name.
  const std::string inner = names.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return lenient_json(inner);
}

void register_audio_routes() {
  add_route("GET", AUDIO_FILE_ROUTE, audio_files);
  add_route("GET", "/api/audio_files", send_audio_files);
}

}  // namespace halvora::web
