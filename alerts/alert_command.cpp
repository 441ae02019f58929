/*
 * Fills the tags of an operator's command and starts it through the shell without waiting for it.
 * Both command functions skip an unset command and hand the finished line to start_shell_command,
 * which leaves collecting the exit status to a detached thread. They differ on failure:
 * run_alert_command lets the exception reach its caller, while execute_post_email_command logs it.
 */
#include "alerts/alert_command.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "alerts/template_tags.hpp"
#include "core/logging.hpp"

extern char** environ;

namespace halvora {

bool command_is_set(const std::string& command) { return !command.empty() && command != "None"; }

pid_t start_shell_command(const std::string& command_line) {
  // The whole line is one argument after -c, so the shell does the splitting, quoting and
  // expansion.
  const char* argv[] = {"sh", "-c", command_line.c_str(), nullptr};
  pid_t pid = 0;
  const int error =
      ::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char* const*>(argv), environ);
  // posix_spawn returns its error number instead of setting errno, so the exception is built from
  // the return value.
  if (error != 0) throw std::system_error(error, std::generic_category(), "cannot start /bin/sh");
  // The command runs on its own; its exit status is collected here so that no zombie stays.
  try {
    std::thread([pid] {
      int status = 0;
      // Repeats only when a signal interrupted the wait; any other error ends the loop.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the command has started all the same; its status is left uncollected.
  }
  return pid;
}

void run_alert_command(const std::string& alert_command, const std::string& description,
                       double alert_time, const std::string& primary_wav_path) {
  if (!command_is_set(alert_command)) return;
  const std::string commandstring =
      apply_command_template_tags(alert_command, description, alert_time, primary_wav_path);
  HLV_INFO("Executing alert command: {} for {}", commandstring, description);
  start_shell_command(commandstring);
}

void execute_post_email_command(const std::string& post_email_command,
                                const std::string& description, double alert_time,
                                const std::string& audio_filename) {
  try {
    if (!command_is_set(post_email_command)) return;
    const std::string commandstring =
        apply_command_template_tags(post_email_command, description, alert_time, audio_filename);
    start_shell_command(commandstring);
    HLV_INFO("Post-email command executed for {}: {}", description, commandstring);
  } catch (...) {
    HLV_EXCEPTION("Error in execute_post_email_command_for_pager_group");
  }
}

}  // namespace halvora
