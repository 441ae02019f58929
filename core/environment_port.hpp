// A network port that the environment may move: the fixed upload ports (FTP 21, SFTP 22) are
// moved only by the project's tests, whose servers run on free loopback ports.
#pragma once

#include <cstdlib>

namespace halvora {

// The port named by the environment variable `variable` when it holds one (1-65535),
// otherwise `port`.
inline int port_from_environment(const char* variable, int port) {
  if (const char* text = std::getenv(variable)) {
    const int moved = std::atoi(text);
    if (moved > 0 && moved < 65536) return moved;
  }
  return port;
}

}  // namespace halvora
