// Wall-clock time as seconds since the epoch, with fraction.
#pragma once

#include <chrono>

namespace halvora {

inline double unix_time() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace halvora
