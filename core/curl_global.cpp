/*
 * Runs libcurl's global set-up under call_once, so concurrent callers wait for it.
 */
#include "core/curl_global.hpp"

#include <mutex>

#include <curl/curl.h>

namespace halvora {

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace halvora
