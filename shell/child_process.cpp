/*
 * Starts programs through posix_spawnp and collects their exit status so that none stays behind as
 * a zombie. Both entry points build a temporary setup object for the spawn; one then leaves the
 * waiting to a detached thread, the other polls until the child ends or a deadline passes and
 * kills it.
 */
#include "shell/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

extern char** environ;

namespace halvora {

namespace {

// posix_spawn's attributes and file actions for one child: the signals this program ignores
// (SIGPIPE) get their default action back, standard input is /dev/null and, when `quiet`,
// standard output and error are too.
class SpawnSetup {
 public:
  explicit SpawnSetup(bool quiet) {
    posix_spawnattr_init(&attributes_);
    sigset_t defaults;
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, so without this the child would inherit that
    // state.
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes_, &defaults);
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_init(&actions_);
    posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (quiet) {
      posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
      // File actions run in the order added: standard error copies descriptor 1 after it has been
      // pointed at /dev/null.
      posix_spawn_file_actions_adddup2(&actions_, STDOUT_FILENO, STDERR_FILENO);
    }
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // The argument vector must not be empty, as its first entry names the program. The pointers
  // refer to the caller's strings, and the closing null marks the end of the list.
  pid_t spawn(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int error = ::posix_spawnp(&pid, args[0], &actions_, &attributes_, args.data(), environ);
    // posix_spawnp returns its error number instead of setting errno.
    if (error != 0) throw std::system_error(error, std::generic_category(), "starting " + argv[0]);
    return pid;
  }

 private:
  posix_spawnattr_t attributes_;
  posix_spawn_file_actions_t actions_;
};

}  // namespace

void start_detached_child(const std::vector<std::string>& argv) {
  const pid_t pid = SpawnSetup(false).spawn(argv);
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

std::optional<int> run_child_with_timeout(const std::vector<std::string>& argv,
                                          std::chrono::milliseconds timeout) {
  const pid_t pid = SpawnSetup(true).spawn(argv);
  // The steady clock keeps the time-out unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    // WNOHANG gives 0 while the child runs. Looking before the deadline test means a child that
    // has just finished still has its status reported, even with a time-out of zero.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      // A killed child must still be waited for, or it would remain as a zombie.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return std::nullopt;
}

}  // namespace halvora
