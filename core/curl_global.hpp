// libcurl's process-wide set-up, done once before the first transfer of any part of the
// program (downloads, e-mail, uploads).
#pragma once

namespace halvora {

void init_curl_once();

}  // namespace halvora
