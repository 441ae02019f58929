/*
 * Runs FTP uploads, downloads and listings over one libcurl handle kept for the whole session.
 * Each operation clears what the last one set, points the handle at its own source or target,
 * builds the URL from folder and name, and performs the transfer; a failed one becomes an
 * FtpError. Data held in memory passes through two callbacks whose state lives on the operation's
 * stack. The operations share the handle's options, so a session serves one call at a time.
 */
#include "core/ftp_client.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <curl/curl.h>

#include "core/curl_global.hpp"

namespace halvora {

namespace {

struct MemoryReader {
  const std::string* bytes;
  std::size_t at = 0;
};

// Hands libcurl the next piece of the bytes; once all are handed over it returns 0, which libcurl
// takes as the end of the upload.
std::size_t read_from_memory(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* reader = static_cast<MemoryReader*>(user);
  const std::size_t n = std::min(size * count, reader->bytes->size() - reader->at);
  std::memcpy(buffer, reader->bytes->data() + reader->at, n);
  reader->at += n;
  return n;
}

struct MemoryWriter {
  std::string bytes;
  std::size_t max_bytes;
  // Tells a transfer ended by the size limit from one that failed for another reason.
  bool too_long = false;
};

std::size_t write_to_memory(char* data, std::size_t size, std::size_t count, void* user) {
  auto* writer = static_cast<MemoryWriter*>(user);
  const std::size_t n = size * count;
  // A piece is taken whole or not at all: with a limit of 10 and 8 bytes held, 2 more fit and 3
  // end the transfer.
  if (writer->bytes.size() + n > writer->max_bytes) {
    writer->too_long = true;
    return 0;  // ends the transfer with an error
  }
  writer->bytes.append(data, n);
  return n;
}

// The server as the host part of a URL (an IPv6 address in brackets).
std::string url_host(const std::string& server) {
  check_server_name(server);
  return server.find(':') != std::string::npos ? "[" + server + "]" : server;
}

}  // namespace

void check_server_name(const std::string& server) {
  if (server.empty()) throw std::invalid_argument("no server name");
  // Unsigned, because std::isalnum is undefined for negative char values.
  for (const unsigned char c : server) {
    if (!(std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == ':')) {
      throw std::invalid_argument("the server name \"" + server + "\" is not a host name or address");
    }
  }
}

RemotePath split_remote_path(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  // "a/b/c" gives "a/b" and "c"; "/c" keeps "/" as its folder, so that the path stays absolute.
  return {path.substr(0, slash == 0 ? 1 : slash), path.substr(slash + 1)};
}

struct FtpSession::Handle {
  CURL* curl = nullptr;
  std::string server;
  std::string base;  // "ftp://host:port/"
  char error_text[CURL_ERROR_SIZE] = {};

  // Also runs when the session's constructor throws, as handle_ is already built by then; curl may
  // still be null.
  ~Handle() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }

  // Escapes "/" too, which is why url() passes the parts of a folder one by one.
  std::string escaped(const std::string& text) const {
    std::unique_ptr<char, decltype(&curl_free)> out(
        curl_easy_escape(curl, text.c_str(), static_cast<int>(text.size())), &curl_free);
    if (!out) throw FtpError("cannot build an FTP address");
    return out.get();
  }

  // The base + the folder (each part escaped; an absolute folder keeps its leading "/" as
  // "%2F") + "/" + the escaped name (nothing for a folder listing).
  std::string url(const std::string& folder, const std::string& name) const {
    // Empty parts are skipped: folder "/a//b" with name "c d" adds "%2Fa/b/c%20d" to the base.
    std::string out = base;
    if (!folder.empty() && folder.front() == '/') out += "%2F";
    std::size_t at = 0;
    while (at < folder.size()) {
      std::size_t end = folder.find('/', at);
      if (end == std::string::npos) end = folder.size();
      if (end > at) out += escaped(folder.substr(at, end - at)) + "/";
      at = end + 1;
    }
    return out + (name.empty() ? "" : escaped(name));
  }

  void perform(const std::string& url, const char* what) {
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Emptied first, so that a failure for which libcurl writes no text does not carry the
    // previous one's.
    error_text[0] = '\0';
    const CURLcode code = curl_easy_perform(curl);
    if (code != CURLE_OK) {
      throw FtpError(std::string(what) + " failed: " + curl_easy_strerror(code) +
                     (error_text[0] != '\0' ? std::string(": ") + error_text : ""));
    }
  }

  // Options outlast a transfer, and so would pointers to an earlier call's reader or writer. Null
  // callbacks bring back libcurl's own fread and fwrite, which store() relies on for its FILE.
  void reset_transfer() {
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 0L);
    curl_easy_setopt(curl, CURLOPT_DIRLISTONLY, 0L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, nullptr);
    curl_easy_setopt(curl, CURLOPT_READDATA, nullptr);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, nullptr);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, curl_off_t{-1});
  }
};

FtpSession::FtpSession(const std::string& server, int port, const std::string& username,
                       const std::string& password, long timeout_seconds)
    : handle_(std::make_unique<Handle>()) {
  init_curl_once();
  Handle& h = *handle_;
  h.server = server;
  // The name is checked here, before a curl handle exists.
  h.base = "ftp://" + url_host(server) + ":" + std::to_string(port) + "/";
  h.curl = curl_easy_init();
  if (h.curl == nullptr) throw FtpError("cannot start libcurl");
  CURL* c = h.curl;
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "ftp");
  // Keeps libcurl from using signals for its timeouts, which would disturb a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERNAME, username.c_str());
  curl_easy_setopt(c, CURLOPT_PASSWORD, password.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, timeout_seconds);
  curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, timeout_seconds);
  curl_easy_setopt(c, CURLOPT_ACCEPTTIMEOUT_MS, timeout_seconds * 1000);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);  // a transfer stalled this long fails
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, timeout_seconds);
  curl_easy_setopt(c, CURLOPT_TRANSFERTEXT, 0L);  // TYPE I
  // libcurl keeps this pointer; the buffer lives in the heap-allocated Handle, so its address
  // holds for the session.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, h.error_text);
}

// Defined here because unique_ptr can delete a Handle only where its type is complete.
FtpSession::~FtpSession() = default;

// Reads from the file's current position and leaves closing it to the caller.
void FtpSession::store(std::FILE* in, long long size, const std::string& folder, const std::string& name) {
  Handle& h = *handle_;
  h.reset_transfer();
  curl_easy_setopt(h.curl, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h.curl, CURLOPT_READDATA, in);
  curl_easy_setopt(h.curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
  h.perform(h.url(folder, name), "STOR");
}

void FtpSession::store_bytes(const std::string& bytes, const std::string& folder, const std::string& name) {
  Handle& h = *handle_;
  h.reset_transfer();
  // Refers to the caller's bytes without copying them; both need to last only until perform
  // returns.
  MemoryReader reader{&bytes};
  curl_easy_setopt(h.curl, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h.curl, CURLOPT_READFUNCTION, read_from_memory);
  curl_easy_setopt(h.curl, CURLOPT_READDATA, &reader);
  curl_easy_setopt(h.curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(bytes.size()));
  h.perform(h.url(folder, name), "STOR");
}

std::string FtpSession::retrieve(const std::string& folder, const std::string& name, std::size_t max_bytes) {
  Handle& h = *handle_;
  h.reset_transfer();
  MemoryWriter writer{{}, max_bytes};
  curl_easy_setopt(h.curl, CURLOPT_WRITEFUNCTION, write_to_memory);
  curl_easy_setopt(h.curl, CURLOPT_WRITEDATA, &writer);
  try {
    h.perform(h.url(folder, name), "RETR");
  } catch (const FtpError&) {
    // libcurl reports a refused piece as a plain write error, so the limit is named here instead.
    if (writer.too_long) throw FtpError("RETR failed: the file is longer than " + std::to_string(max_bytes) + " bytes");
    throw;
  }
  // A member of a local is not moved implicitly; without the move the whole file would be copied.
  return std::move(writer.bytes);
}

std::vector<std::string> FtpSession::list(const std::string& folder) {
  Handle& h = *handle_;
  h.reset_transfer();
  // A listing over 1 MiB (1 << 20 bytes) fails rather than coming back cut short.
  MemoryWriter writer{{}, 1 << 20};
  curl_easy_setopt(h.curl, CURLOPT_DIRLISTONLY, 1L);
  curl_easy_setopt(h.curl, CURLOPT_WRITEFUNCTION, write_to_memory);
  curl_easy_setopt(h.curl, CURLOPT_WRITEDATA, &writer);
  h.perform(h.url(folder, ""), "NLST");
  std::vector<std::string> names;
  std::size_t at = 0;
  while (at < writer.bytes.size()) {
    std::size_t end = writer.bytes.find('\n', at);
    // The last line may lack its newline.
    if (end == std::string::npos) end = writer.bytes.size();
    std::string name = writer.bytes.substr(at, end - at);
    if (!name.empty() && name.back() == '\r') name.pop_back();
    // Some servers answer NLST with paths; the name is the last part.
    const std::size_t slash = name.rfind('/');
    if (slash != std::string::npos) name = name.substr(slash + 1);
    if (!name.empty()) names.push_back(name);
    at = end + 1;
  }
  return names;
}

}  // namespace halvora
