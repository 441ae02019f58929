// A private PulseAudio daemon for tests: its own XDG_RUNTIME_DIR with a null sink
// "station_sink" (whose monitor is the default source), started and stopped by PID. While it
// exists, this process's XDG_RUNTIME_DIR and PULSE_SERVER point at it, so that PortAudio's
// "pulse" device, libpulse clients and the child processes started here (pactl, paplay) all
// talk to this daemon. Header-only: tests/support is not part of the build's source globs.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/scoped_env.hpp"

namespace halvora::test {

// Starts `argv` as a child with its output appended to `log_file`; returns its PID.
inline pid_t spawn_process(const std::vector<std::string>& argv, const std::string& log_file) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int fd = open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
      close(fd);
    }
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

// Stops a child started by spawn_process: SIGTERM (or `signal`), then SIGKILL after a grace
// time; always reaps it.
inline void stop_process(pid_t pid, int signal = SIGTERM) {
  if (pid <= 0) return;
  kill(pid, signal);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

class PulseServer {
 public:
  PulseServer() {
    char pattern[] = "/tmp/halvora-pulse-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    chmod(dir_.c_str(), 0700);
    std::ofstream(dir_ + "/test.pa") << "load-module module-native-protocol-unix auth-anonymous=1\n"
                                        "load-module module-null-sink sink_name=station_sink\n"
                                        "set-default-sink station_sink\n"
                                        "set-default-source station_sink.monitor\n";
    runtime_dir_env_.emplace("XDG_RUNTIME_DIR", dir_);
    server_env_.emplace("PULSE_SERVER", "unix:" + dir_ + "/pulse/native");
    start();
  }

  ~PulseServer() {
    stop();
    server_env_.reset();
    runtime_dir_env_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // Starts the daemon (again) and waits until it answers.
  void start() {
    if (pid_ > 0) return;
    pid_ = spawn_process({"pulseaudio", "-n", "-F", dir_ + "/test.pa", "--daemonize=no",
                          "--exit-idle-time=-1", "--use-pid-file=no",
                          "--log-target=file:" + dir_ + "/pa.log"},
                         dir_ + "/pa.out");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (run("pactl info") == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    throw std::runtime_error("PulseAudio daemon did not come up; see " + dir_ + "/pa.log");
  }

  // Stops the daemon; `signal` SIGKILL simulates a crash.
  void stop(int signal = SIGTERM) {
    stop_process(pid_, signal);
    pid_ = -1;
  }

  // Runs a shell command in this daemon's environment; returns its exit status.
  int run(const std::string& command) const {
    const int status = std::system((command + " >>" + dir_ + "/commands.out 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Starts a client in the background (paplay ...); stop it with stop_process.
  pid_t spawn(const std::vector<std::string>& argv) const {
    return spawn_process(argv, dir_ + "/clients.out");
  }

  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  std::optional<ScopedEnv> runtime_dir_env_;
  std::optional<ScopedEnv> server_env_;
};

}  // namespace halvora::test
