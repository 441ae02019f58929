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
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <curl/curl.h>

#include "core/curl_global.hpp"
#include "core/local_cas.hpp"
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

// The whole of a regular file; false when there is none to read.
bool read_whole_file(const std::string& path, std::string& content) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  content = text.str();
  return true;
}

double unix_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Deletes the entry when it is a regular file older than the limit. The entry itself is
// inspected (lstat), never what a symbolic link points to: a link is left alone, whether it
// leads to a file elsewhere, to nothing or to itself. unlink() removes a name and never follows
// a link, so an entry swapped for a link after the inspection loses only that link.
void delete_if_old(const fs::path& path, double now_unix) {
  // The SFTP servers' remembered keys: deleting them would accept any key again.
  if (path.filename() == "known_hosts") return;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return;  // gone meanwhile
    throw_errno("lstat " + path.string());
  }
  if (!S_ISREG(st.st_mode)) return;
  const double modified =
      static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
  if (now_unix - modified <= MAX_FILE_AGE_SECONDS) return;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw_errno("unlink " + path.string());
}

// A folder that cannot be opened or listed ends the pass (thrown); a single entry that cannot
// be inspected or deleted is logged and the others are still visited.
void delete_old_files_in(const std::string& dir, double now_unix) {
  std::error_code error;
  fs::directory_iterator it(dir, error);
  if (error) throw fs::filesystem_error("cannot open the folder", dir, error);
  for (const fs::directory_iterator end; it != end; it.increment(error)) {
    if (error) throw fs::filesystem_error("cannot list the folder", dir, error);
    try {
      delete_if_old(it->path(), now_unix);
    } catch (...) {
      HLV_EXCEPTION("Error in delete_old_files");
    }
  }
  if (error) throw fs::filesystem_error("cannot list the folder", dir, error);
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
  // Never through a symbolic link (O_NOFOLLOW), and truncated only once it is known to be a
  // regular file. O_NONBLOCK: a FIFO put under the name must not stall the detection loop.
  constexpr int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0 && errno == ELOOP) {
    // A link where the heartbeat belongs (the name is the program's own, in its own log folder):
    // the link is replaced by a regular file, and whatever it pointed to is left alone. So the
    // heartbeat goes on showing that audio is read, and the next write finds a regular file.
    std::error_code ignored;
    const fs::path target = fs::read_symlink(path, ignored);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw_errno("remove the link " + path);
    HLV_WARNING("{} was a symbolic link to {}; replaced it with a regular file (the link's target is "
                "left untouched)",
                path, target.string());
    fd = ::open(path.c_str(), flags | O_EXCL, 0644);
  }
  if (fd < 0) throw_errno("open " + path);
  try {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw_errno("fstat " + path);
    if (!S_ISREG(st.st_mode)) {
      throw std::system_error(EINVAL, std::generic_category(), path + " is not a regular file");
    }
    if (::ftruncate(fd, 0) != 0) throw_errno("truncate " + path);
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

void update_cacert(const std::string& url, const std::string& bundle_path, const std::string& local_cas_path) {
  std::optional<std::string> public_bundle;
  try {
    std::string body = download_bundle(url, bundle_path);
    if (body.find(PEM_CERTIFICATE_HEADER) == std::string::npos) {
      throw std::runtime_error("the answer from " + url + " holds no PEM certificate");
    }
    public_bundle = std::move(body);
  } catch (...) {
    // A station without internet, or a download site that is down, keeps the bundle it has:
    // nothing the admin must mend.
    HLV_WARNING("Unable to update cacert.pem: {} - the bundle in use stays", describe_current_exception());
  }

  try {
    std::string current;
    const bool present = read_whole_file(bundle_path, current);
    if (!public_bundle && !present) return;
    const LocalCas local = read_local_cas(local_cas_path);
    const std::string text = bundle_with_local_cas(public_bundle ? *public_bundle : current, local.pem);
    if (text != current) replace_own_file(bundle_path, text);
    if (public_bundle) HLV_INFO("Updated cacert.pem ({} bytes)", public_bundle->size());
    if (local.count > 0)
      HLV_INFO("cacert.pem holds {} local certificate authorities from {}", local.count, local_cas_path);
  } catch (...) {
    HLV_EXCEPTION("Unable to write cacert.pem");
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
