// Opening the web GUI from the tray menu.
#pragma once

#include <string>
#include <vector>

namespace halvora {

// The local GUI: "http://localhost:{port}/index.html".
std::string gui_address(int port);

// The commands that open `address`, to be tried in order until one starts: on a kernel whose
// release name contains "rpi" (a Raspberry Pi) chromium-browser with its switches first, then
// always the default browser (xdg-open).
std::vector<std::vector<std::string>> gui_browser_commands(const std::string& kernel_release,
                                                           const std::string& address);

// The release name of the running kernel (uname -r); empty when it cannot be read.
std::string kernel_release();

// Opens the GUI at the port in use in a browser, without waiting for the browser. Failures are
// logged; it never throws.
void tray_open_gui_browser();

}  // namespace halvora
