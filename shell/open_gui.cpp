/*
 * Builds the local GUI's address and an ordered list of browser commands, then starts the first
 * one that can be started. The tray handlers enter at tray_open_gui_browser, which feeds the port
 * from the settings and the kernel's release name to the helpers above it. No state is kept
 * between calls.
 */
#include "shell/open_gui.hpp"

#include <sys/utsname.h>

#include "core/logging.hpp"
#include "core/settings.hpp"
#include "shell/child_process.hpp"

namespace halvora {

std::string gui_address(int port) { return "http://localhost:" + std::to_string(port) + "/index.html"; }

std::vector<std::vector<std::string>> gui_browser_commands(const std::string& kernel_release,
                                                           const std::string& address) {
  std::vector<std::vector<std::string>> commands;
  if (kernel_release.find("rpi") != std::string::npos) {
    commands.push_back({"chromium-browser", "--disable-gpu", "--disable-software-rasterizer",
                        "--disable-extensions", address});
  }
  commands.push_back({"xdg-open", address});
  return commands;
}

std::string kernel_release() {
  struct utsname names {};
  if (::uname(&names) != 0) return "";
  return names.release;
}

void tray_open_gui_browser() {
  try {
    const std::string address = gui_address(current_settings().gui_remote_access_port);
    for (const auto& command : gui_browser_commands(kernel_release(), address)) {
      try {
        // An exception here leads to a warning and the next command, so a Pi without
        // chromium-browser still tries xdg-open.
        start_detached_child(command);
        HLV_INFO("Opening the GUI at {} with {}", address, command.front());
        return;
      } catch (const std::exception& e) {
        HLV_WARNING("Could not start {}: {}", command.front(), e.what());
      }
    }
  } catch (const std::exception&) {
    HLV_EXCEPTION("Error in tray_open_gui_browser");
  }
}

}  // namespace halvora
