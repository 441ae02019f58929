// Which requests may reach the GUI at all: the Host a request names must be this computer, and
// an Origin, when a browser sends one, must be the page's own address. Together they keep web
// pages of other sites out, including one whose domain is made to resolve to this computer
// (DNS rebinding): such a page's requests name the foreign domain as their Host. Where a browser
// sends no Origin (an image, a no-cors fetch), its Sec-Fetch-Site mark still names the sender.
#pragma once

#include <string>
#include <vector>

namespace halvora::web {

struct HostPort {
  std::string host;  // lower case; an IPv6 address without its brackets
  int port = 0;      // 0 when the text names none
};

// Parses a Host header value ("name", "name:port", "[v6]", "[v6]:port"); false when malformed.
bool parse_host_header(const std::string& text, HostPort& out);

// The names under which this computer is reached: "localhost", the loopback addresses, and with
// remote access its host name (and that name + ".local") and the addresses of its interfaces.
// Interfaces are read afresh at most every few seconds (addresses change with DHCP).
std::vector<std::string> names_of_this_computer(bool remote_access);

// True when a request's Host header names this computer at the server's port.
bool host_is_this_computer(const std::string& host_header, int server_port, bool remote_access);

// True when an Origin header names the same site as the request's Host header: "http://" and
// the same host and port. "null" and every other scheme are foreign.
bool origin_matches_host(const std::string& origin, const std::string& host_header);

// True when a browser marks a request (its "Sec-Fetch-Site" header) as sent by a page of another
// origin: "cross-site", and also "same-site", which is another origin of the same site - another
// port of this host, for one, since a site ignores the port - and so no page of this GUI either.
// The GUI's own pages send "same-origin"; "none" (an address typed or a bookmark) and an absent
// header (an older browser, a program) are not marked.
bool marked_as_another_site(const std::string& sec_fetch_site);

}  // namespace halvora::web
