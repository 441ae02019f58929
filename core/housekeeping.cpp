#include "core/housekeeping.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <curl/curl.h>

#include "core/curl_global.hpp"
#include "core/logging.hpp"
#include "core/number_text.hpp"
#include "core/paths.hpp"
#include "core/safe_file.hpp"

namespace halvora {

namespace {

namespace fs = std::filesystem;

constexpr long CACERT_TIMEOUT_SECONDS = 15;
constexpr long CACERT_CONNECT_TIMEOUT_SECONDS = 10;
// The published bundle is about 250 kB; anything far larger is not it.
constexpr size_t MAX_BUNDLE_BYTES = 16 * 1024 * 1024;
constexpr const char* PEM_CERTIFICATE_HEADER = "-----BEGIN CERTIFICATE-----";

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

void write_all(int fd, const std::string& content, const std::string& path) {
  const char* data = content.data();
  size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("write " + path);
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
}

double modification_time(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw_errno("stat " + path.string());
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

double unix_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void delete_old_files_in(const std::string& dir, double now_unix) {
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    // The SFTP servers' remembered keys: deleting them would accept any key again.
    if (entry.path().filename() == "known_hosts") continue;
    if (now_unix - modification_time(entry.path()) > MAX_FILE_AGE_SECONDS) {
      fs::remove(entry.path());
    }
  }
}

size_t append_to_string(char* data, size_t size, size_t count, void* target) {
  auto* body = static_cast<std::string*>(target);
  const size_t n = size * count;
  if (body->size() + n > MAX_BUNDLE_BYTES) return 0;  // aborts the transfer
  body->append(data, n);
  return n;
}

// Fetches `url` over HTTPS, trusting only `bundle_path`; returns the body of a 2xx answer.
std::string download_bundle(const std::string& url, const std::string& bundle_path) {
  if (!fs::exists(bundle_path)) {
    throw std::runtime_error("no certificate bundle to trust: " + bundle_path + " is missing");
  }
  init_curl_once();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw std::runtime_error("curl_easy_init failed");

  std::string body;
  char error_text[CURL_ERROR_SIZE] = "";
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CAINFO, bundle_path.c_str());
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);  // the bundle is the only trust store
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, CACERT_TIMEOUT_SECONDS);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, CACERT_CONNECT_TIMEOUT_SECONDS);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "Halvora");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_to_string);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);

  const CURLcode result = curl_easy_perform(h);
  if (result != CURLE_OK) {
    std::string message = curl_easy_strerror(result);
    if (error_text[0] != '\0') message += std::string(": ") + error_text;
    throw std::runtime_error(message + " (" + url + ")");
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    throw std::runtime_error("HTTP status " + std::to_string(status) + " from " + url);
  }
  return body;
}

}  // namespace

void write_heartbeat(double unix_time) {
  const std::string path = (fs::path(logfiles_dir()) / HEARTBEAT_FILE).string();
  const std::string text = format_decimal(unix_time);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw_errno("open " + path);
  try {
    write_all(fd, text, path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) throw_errno("close " + path);
}

void delete_old_files() { delete_old_files(logfiles_dir(), RECORDINGS_DIR, unix_now()); }

void delete_old_files(const std::string& log_dir, const std::string& recordings_dir,
                      double now_unix) {
  try {
    delete_old_files_in(log_dir, now_unix);
    delete_old_files_in(recordings_dir, now_unix);
  } catch (...) {
    HLV_EXCEPTION("Error in delete_old_files");
  }
}

void update_cacert(const std::string& url, const std::string& bundle_path) {
  try {
    const std::string body = download_bundle(url, bundle_path);
    if (body.find(PEM_CERTIFICATE_HEADER) == std::string::npos) {
      throw std::runtime_error("the answer from " + url + " holds no PEM certificate");
    }
    replace_own_file(bundle_path, body);
    HLV_INFO("Updated cacert.pem ({} bytes)", body.size());
  } catch (...) {
    HLV_EXCEPTION("Unable to update cacert.pem");
  }
}

void ensure_cacert_present(const std::string& bundle_path, const std::string& system_bundle) {
  std::error_code ec;
  if (fs::exists(bundle_path, ec)) return;
  try {
    std::ifstream in(system_bundle, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    if (!in || content.str().empty()) {
      throw std::runtime_error("cannot read " + system_bundle);
    }
    replace_own_file(bundle_path, content.str());
    HLV_INFO("Seeded cacert.pem from {}", system_bundle);
  } catch (...) {
    HLV_WARNING("Unable to seed cacert.pem from {}: {}", system_bundle,
                describe_current_exception());
  }
}

}  // namespace halvora
