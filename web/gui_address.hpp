// Where an operator reaches the web GUI: said once at start-up, so that nobody has to guess the
// port or the computer's address.
#pragma once

#include <string>
#include <vector>

namespace halvora::web {

// The GUI's address on this computer.
std::string local_gui_url(int port);

// Its addresses for other computers: one per IPv4 address of the computer (loopback left out),
// in the order given, each once.
std::vector<std::string> remote_gui_urls(int port, const std::vector<std::string>& ipv4_addresses);

// The IPv4 addresses of this computer's interfaces that are up, loopback left out.
std::vector<std::string> own_ipv4_addresses();

// Logs the addresses: this computer's, and with remote access those for other computers.
void log_gui_addresses(int port, bool remote_access);

}  // namespace halvora::web
