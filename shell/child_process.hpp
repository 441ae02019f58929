// Child processes of the desktop shell: started without a shell, by program name on PATH.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace halvora {

// Starts argv[0] (looked up on PATH) with the arguments argv[1..] and does not wait for it; a
// thread of its own collects its exit. Its standard input is /dev/null, its output goes where
// ours goes. Throws std::system_error when the program cannot be started.
void start_detached_child(const std::vector<std::string>& argv);

// Runs argv with its output discarded and waits at most `timeout` for it. Returns its exit
// status, or nothing when it was killed at the time-out or ended by a signal. Throws
// std::system_error when the program cannot be started.
std::optional<int> run_child_with_timeout(const std::vector<std::string>& argv,
                                          std::chrono::milliseconds timeout);

}  // namespace halvora
