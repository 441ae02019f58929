/*
 * Answers two start-up questions by trying: it runs ffmpeg once to see whether it starts and ends
 * with status 0, and it connects to loopback ports until one does not answer.
 */
#include "core/startup_probes.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/logging.hpp"

extern char** environ;

namespace halvora {

bool probe_ffmpeg() {
  const char* argv[] = {"ffmpeg", "-version", nullptr};
  // Only whether it runs matters: its version banner is not the station's output.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int error =
      posix_spawnp(&pid, "ffmpeg", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return false;
  int status = 0;
  // A signal can interrupt the wait with EINTR while the child still runs, so waitpid is called
  // again; it also reaps the child, which would otherwise stay a zombie.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool port_in_use(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Without a socket nothing can be probed, and the port counts as free.
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return connected;
}

int choose_web_port(int port) {
  // With 8080 and 8081 taken, 8080 becomes 8082. The walk ends at 65535, the highest port, which
  // is returned unprobed.
  while (port < 65535 && port_in_use(port)) {
    ++port;
    HLV_INFO("Desired port was in use, trying port {} instead", port);
  }
  return port;
}

}  // namespace halvora
