/*
 * Each call builds a fresh transfer, lets the caller's set_body attach the body, runs it to the
 * end and returns the status with the collected text. A status such as 404 or 500 is returned like
 * any other, so callers must check it; only a transfer that fails throws.
 */
#include "core/https_post.hpp"

#include <curl/curl.h>

#include <memory>

#include "core/curl_global.hpp"
#include "core/housekeeping.hpp"

namespace halvora {

namespace {

struct Reply {
  std::string body;
  std::size_t max_bytes;
};

// Returning fewer bytes than were offered makes libcurl stop with an error, so an oversized answer
// surfaces as HttpsRequestFailed. A body of exactly max_bytes still passes.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* target) {
  auto* reply = static_cast<Reply*>(target);
  if (reply->body.size() + size * count > reply->max_bytes) return 0;  // ends the transfer
  reply->body.append(data, size * count);
  return size * count;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

HttpsReply https_post(const std::string& url, const std::vector<std::string>& headers, long timeout_seconds,
                      std::size_t max_reply_bytes, const std::function<void(CURL*)>& set_body) {
  init_curl_once();
  std::unique_ptr<CURL, CurlDeleter> c(curl_easy_init());
  if (!c) throw std::runtime_error("cannot create a transfer");
  std::unique_ptr<curl_slist, CurlDeleter> list;
  for (const std::string& h : headers) {
    curl_slist* grown = curl_slist_append(list.get(), h.c_str());
    if (!grown) throw std::runtime_error("out of memory for headers");
    // Appending to a non-empty list returns the same head, so ownership is released first; reset
    // alone would free the list just grown.
    list.release();
    list.reset(grown);
  }
  Reply reply{{}, max_reply_bytes};
  char error_text[CURL_ERROR_SIZE] = "";
  CURL* h = c.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, timeout_seconds);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_CAINFO, CACERT_FILE);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  // Runs after the common options, so it can override them. Data given by CURLOPT_POSTFIELDS is
  // not copied and must outlive the transfer.
  set_body(h);
  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    throw HttpsRequestFailed(std::string(curl_easy_strerror(rc)) + ": " + (error_text[0] ? error_text : "no detail"));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return {status, std::move(reply.body)};
}

}  // namespace halvora
