// The program's HTTPS POST: HTTPS only (no redirect is followed), the server verified against
// the certificate bundle "cacert.pem" of the working folder alone, a time-out for the whole
// exchange and a bound on the answer's size. Used by the Corvane client and the support upload.
#pragma once

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <curl/curl.h>

namespace halvora {

// No answer: the connection, TLS or the time-out failed. The message is libcurl's text and
// detail.
struct HttpsRequestFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct HttpsReply {
  long status = 0;
  std::string body;
};

// Posts to `url` with the headers ("Name: value"); `set_body` puts the body on the transfer
// (CURLOPT_POSTFIELDS or CURLOPT_MIMEPOST). An answer longer than `max_reply_bytes` fails the
// request. Throws HttpsRequestFailed, or std::runtime_error when the transfer cannot be set up.
HttpsReply https_post(const std::string& url, const std::vector<std::string>& headers, long timeout_seconds,
                      std::size_t max_reply_bytes, const std::function<void(CURL*)>& set_body);

}  // namespace halvora
