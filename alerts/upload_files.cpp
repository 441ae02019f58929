#include "alerts/upload_files.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>

#include <curl/curl.h>

#include "alerts/alert.hpp"
#include "alerts/alert_hooks.hpp"
#include "alerts/task_pool.hpp"
#include "core/curl_global.hpp"
#include "core/environment_port.hpp"
#include "core/logging.hpp"
#include "core/settings.hpp"
#include "core/sftp_connection.hpp"

namespace halvora {

namespace {

constexpr long NETWORK_TIMEOUT_SECONDS = 30;

std::string base_name(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

// Refuses a server setting that is not a plain host name or address: anything that could change
// what a URL or an SSH destination names (a user part, a port, a path, a query, blanks).
void check_server_name(const std::string& server) {
  if (server.empty()) throw std::invalid_argument("no server name");
  for (const unsigned char c : server) {
    if (!(std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == ':')) {
      throw std::invalid_argument("the server name \"" + server + "\" is not a host name or address");
    }
  }
}

// The server as the host part of a URL (an IPv6 address in brackets).
std::string url_host(const std::string& server) {
  check_server_name(server);
  return server.find(':') != std::string::npos ? "[" + server + "]" : server;
}

std::string escaped(CURL* curl, const std::string& text) {
  std::unique_ptr<char, decltype(&curl_free)> out(
      curl_easy_escape(curl, text.c_str(), static_cast<int>(text.size())), &curl_free);
  if (!out) throw std::runtime_error("cannot build the upload address");
  return out.get();
}

// "ftp://host:port/" + the remote folder (each part escaped; an absolute folder keeps its
// leading "/" as "%2F") + the escaped file name.
std::string ftp_url(CURL* curl, const std::string& host, const std::string& remotepath,
                    const std::string& file_name) {
  std::string url = "ftp://" + host + ":" + std::to_string(ftp_port()) + "/";
  if (!remotepath.empty() && remotepath.front() == '/') url += "%2F";
  std::size_t at = 0;
  while (at < remotepath.size()) {
    std::size_t end = remotepath.find('/', at);
    if (end == std::string::npos) end = remotepath.size();
    if (end > at) url += escaped(curl, remotepath.substr(at, end - at)) + "/";
    at = end + 1;
  }
  return url + escaped(curl, file_name);
}

// Runs one upload's transfer: the result pair, a failure logged as "Error uploading to
// {server}" with its reason, and the closing debug line "{kind} upload function returning".
UploadResult run_upload(const std::string& server, const char* kind, const std::function<void()>& transfer) {
  UploadResult result{0, "Failed to upload to " + server};
  try {
    transfer();
    result = {1, "audio file(s) uploaded to " + server};
  } catch (...) {
    HLV_EXCEPTION("Error uploading to " + server);
  }
  HLV_DEBUG("{} upload function returning", kind);
  return result;
}

}  // namespace

int ftp_port() { return port_from_environment("HALVORA_TEST_FTP_PORT", 21); }

std::vector<std::string> upload_file_list(const Alert& alert,
                                          const std::map<std::string, std::string>& mp3_files) {
  std::vector<std::string> files;
  for (const PagerGroup& group : alert.pager_groups()) {
    const auto found = mp3_files.find(group.description);
    if (found == mp3_files.end()) continue;
    if (std::find(files.begin(), files.end(), found->second) == files.end()) files.push_back(found->second);
  }
  return files;
}

void upload_files(const std::vector<std::string>& audio_files) {
  try {
    const Settings s = current_settings();
    if (s.upload_ftp_server.empty() || s.upload_ftp_username.empty() ||
        s.upload_ftp_password.empty() || audio_files.empty()) {
      return;
    }
    HLV_INFO("FTP UPLOAD STARTS HERE");
    const bool ftp = s.upload_ftp_port == 21;
    run_async(ftp ? "uploadFTP" : "uploadSFTP",
              [ftp, server = s.upload_ftp_server, user = s.upload_ftp_username,
               password = s.upload_ftp_password, files = audio_files,
               remote = s.upload_ftp_remote_path] {
                if (ftp) {
                  uploadFTP(server, user, password, files, remote);
                } else {
                  uploadSFTP(server, user, password, files, remote);
                }
              });
  } catch (...) {
    HLV_EXCEPTION("Error in upload_files");
  }
}

UploadResult uploadFTP(const std::string& ftp_server, const std::string& ftp_username,
                       const std::string& ftp_password, const std::vector<std::string>& audio_files,
                       const std::string& remotepath) {
  return run_upload(ftp_server, "FTP", [&] {
    init_curl_once();
    // One handle for every file: libcurl keeps the connection and the login between them and
    // ends with QUIT (or closes the connection) when the handle goes.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) throw std::runtime_error("cannot start libcurl");
    const std::string host = url_host(ftp_server);
    char error_text[CURL_ERROR_SIZE] = {};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "ftp");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_USERNAME, ftp_username.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, ftp_password.c_str());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, NETWORK_TIMEOUT_SECONDS);
    curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, NETWORK_TIMEOUT_SECONDS);
    curl_easy_setopt(c, CURLOPT_ACCEPTTIMEOUT_MS, NETWORK_TIMEOUT_SECONDS * 1000);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);  // a transfer stalled for 30 s fails
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, NETWORK_TIMEOUT_SECONDS);
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_TRANSFERTEXT, 0L);  // TYPE I
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
    for (const std::string& audio_file : audio_files) {
      const std::string file_name = base_name(audio_file);
      std::unique_ptr<FILE, decltype(&std::fclose)> in(std::fopen(audio_file.c_str(), "rb"), &std::fclose);
      if (!in) throw std::runtime_error("cannot open " + audio_file);
      std::error_code size_error;
      const auto size = std::filesystem::file_size(audio_file, size_error);
      HLV_DEBUG("Uploading {} to {} with command STOR {}", audio_file, ftp_server, file_name);
      const std::string url = ftp_url(c, host, remotepath, file_name);
      curl_easy_setopt(c, CURLOPT_URL, url.c_str());
      curl_easy_setopt(c, CURLOPT_READDATA, in.get());
      curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE,
                       size_error ? curl_off_t{-1} : static_cast<curl_off_t>(size));
      error_text[0] = '\0';
      const CURLcode code = curl_easy_perform(c);
      if (code != CURLE_OK) {
        throw std::runtime_error(std::string(curl_easy_strerror(code)) +
                                 (error_text[0] != '\0' ? std::string(": ") + error_text : ""));
      }
      HLV_INFO("{} uploaded to {}", audio_file, ftp_server);
    }
  });
}

UploadResult uploadSFTP(const std::string& ftp_server, const std::string& ftp_username,
                        const std::string& ftp_password, const std::vector<std::string>& audio_files,
                        const std::string& remotepath) {
  return run_upload(ftp_server, "SFTP", [&] {
    check_server_name(ftp_server);
    SftpConnection connection(ftp_server, ftp_username, ftp_password);
    for (const std::string& audio_file : audio_files) {
      HLV_DEBUG("Uploading {} to {} at {} with command put {}", audio_file, ftp_server, remotepath,
                audio_file);
      connection.put(audio_file, remotepath, base_name(audio_file));
      HLV_INFO("{} successfully uploaded via SFTP to {}", audio_file, ftp_server);
    }
  });
}

void install_upload_hooks() {
  AlertHooks hooks = alert_hooks();
  hooks.upload_files = [](const Alert&, const std::vector<std::string>& files) { upload_files(files); };
  set_alert_hooks(std::move(hooks));
}

}  // namespace halvora
