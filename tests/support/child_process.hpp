// Child processes and loopback ports for tests: a child stopped by its PID on every path, the
// file server of the test support folder (http_server.py) over HTTP or HTTPS, shell commands
// that must succeed, and probing loopback ports. Header-only: tests/support is not part of the
// build's source globs; HALVORA_TEST_SUPPORT_DIR names the folder.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace halvora::test {

// The path of a file of the test support folder.
inline std::string support_script(const std::string& name) {
  return std::string(HALVORA_TEST_SUPPORT_DIR) + "/" + name;
}

// Runs a shell command with its output discarded; throws unless it succeeds.
inline void run_or_throw(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("failed: " + command);
  }
}

// A loopback port on which nothing listens (yet).
inline int free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(s);
  return ntohs(address.sin_port);
}

// Whether something accepts connections on a loopback port.
inline bool accepts_connections(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(s);
  return ok;
}

// A child process, stopped by its PID when the object goes, on every path.
class Child {
 public:
  // With `port_on_stdout`, waits for the child to print its port on its first line; otherwise
  // its output is discarded.
  Child(const std::vector<std::string>& argv, bool port_on_stdout) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      if (port_on_stdout) {
        ::dup2(out[1], STDOUT_FILENO);
      } else {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
      }
      ::close(out[0]);
      ::close(out[1]);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(out[1]);
    if (port_on_stdout) {
      std::string line;
      struct pollfd p = {out[0], POLLIN, 0};
      char c;
      while (line.find('\n') == std::string::npos && ::poll(&p, 1, 10000) == 1 &&
             ::read(out[0], &c, 1) == 1) {
        line += c;
      }
      port_ = std::atoi(line.c_str());
    }
    ::close(out[0]);
    if (pid_ < 0 || (port_on_stdout && port_ <= 0)) {
      stop();
      throw std::runtime_error("could not start " + argv[0]);
    }
  }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The port the child printed.
  int port() const { return port_; }

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// The file server of the test support folder serving `directory` on a loopback port: plain
// HTTP, or HTTPS with a server certificate (which may hold the chain) and its key.
class FileServer {
 public:
  struct Tls {
    std::string cert_file;
    std::string key_file;
  };

  explicit FileServer(const std::string& directory, const std::optional<Tls>& tls = std::nullopt)
      : child_(arguments(directory, tls), true) {}

  int port() const { return child_.port(); }

 private:
  static std::vector<std::string> arguments(const std::string& directory,
                                            const std::optional<Tls>& tls) {
    std::vector<std::string> argv{"/usr/bin/python3", support_script("http_server.py")};
    if (tls) argv.insert(argv.end(), {"--tls", tls->cert_file, tls->key_file});
    argv.push_back(directory);
    return argv;
  }

  Child child_;
};

}  // namespace halvora::test
