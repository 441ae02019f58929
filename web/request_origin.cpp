/*
 * Decides whether a request is addressed to this computer and whether it comes from one of its own
 * pages. Host and Origin values both pass through parse_host_header, which lower-cases the host
 * and leaves the port at 0 when none is given; the comparisons then read 0 as 80, the default of
 * plain HTTP. The names that count as this computer are the loopback names and, with remote
 * access, also the host name and the interface addresses.
 */
#include "web/request_origin.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>

#include "core/text_case.hpp"

namespace halvora::web {

namespace {

// The limit of five digits keeps stoi from overflowing. Leading zeros pass ("00080" is 80), while
// 0 and 65536 are refused.
bool parse_port(const std::string& digits, int& port) {
  if (digits.empty() || digits.size() > 5) return false;
  for (char c : digits) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  port = std::stoi(digits);
  return port > 0 && port <= 65535;
}

std::vector<std::string> read_interface_names() {
  std::vector<std::string> names;
  // Zero-filled and offered one byte short, so the name is terminated even if gethostname cuts it
  // off.
  char host[256] = {};
  // No name lookup here (this runs on the server's I/O threads, and a resolver without network
  // can take seconds): the host name as set, and its ".local" name for mDNS.
  if (gethostname(host, sizeof host - 1) == 0 && host[0]) {
    // Lower-cased like the hosts from parse_host_header, since the two are compared byte for byte.
    const std::string name = ascii_lower(host);
    names.push_back(name);
    if (name.find('.') == std::string::npos) names.push_back(name + ".local");
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* a = list; a; a = a->ifa_next) {
      // getifaddrs also lists interfaces without an address, whose pointer is null.
      if (!a->ifa_addr) continue;
      char text[INET6_ADDRSTRLEN] = {};
      if (a->ifa_addr->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
      } else if (a->ifa_addr->sa_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, text, sizeof text);
      } else {
        continue;
      }
      names.push_back(ascii_lower(text));
    }
    freeifaddrs(list);
  }
  return names;
}

}  // namespace

// "[::1]:8080" gives host "::1" and port 8080; "Station" gives "station" and port 0. Use `out`
// only when the result is true, because a failure can leave it partly filled.
bool parse_host_header(const std::string& text, HostPort& out) {
  out = {};
  if (text.empty() || text.size() > 255) return false;
  std::string host;
  std::string rest;
  if (text[0] == '[') {
    const auto close = text.find(']');
    if (close == std::string::npos) return false;
    host = text.substr(1, close - 1);
    rest = text.substr(close + 1);
    in6_addr a6{};
    if (inet_pton(AF_INET6, host.c_str(), &a6) != 1) return false;
  } else {
    // Splits at the first colon, so an IPv6 address without brackets is refused: "::1" leaves an
    // empty host.
    const auto colon = text.find(':');
    host = text.substr(0, colon);
    if (colon != std::string::npos) rest = text.substr(colon);
  }
  if (host.empty()) return false;
  for (unsigned char c : host) {
    if (!(std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == ':' || c == '%')) return false;
  }
  if (!rest.empty()) {
    if (rest[0] != ':' || !parse_port(rest.substr(1), out.port)) return false;
  }
  out.host = ascii_lower(host);
  return true;
}

std::vector<std::string> names_of_this_computer(bool remote_access) {
  std::vector<std::string> names = {"localhost", "127.0.0.1", "::1"};
  if (!remote_access) return names;
  static std::mutex cache_mutex;
  static std::vector<std::string> cached;
  static std::chrono::steady_clock::time_point read_at;
  std::vector<std::string> found;
  {
    std::lock_guard<std::mutex> lock(cache_mutex);
    const auto now = std::chrono::steady_clock::now();
    // The interfaces are read again at most every five seconds, unless the last reading found
    // nothing. A new address can therefore take that long to be accepted.
    if (cached.empty() || now - read_at > std::chrono::seconds(5)) {
      cached = read_interface_names();
      read_at = now;
    }
    // Copied under the lock, as another thread may refill the cache as soon as it is released.
    found = cached;
  }
  names.insert(names.end(), found.begin(), found.end());
  return names;
}

bool host_is_this_computer(const std::string& host_header, int server_port, bool remote_access) {
  HostPort hp;
  if (!parse_host_header(host_header, hp)) return false;
  // The port must match too: with the server on 8080, "localhost" alone means port 80 and is
  // refused.
  if ((hp.port == 0 ? 80 : hp.port) != server_port) return false;
  // Any address of the loopback network is this computer, remote access or not.
  in_addr a4{};
  if (inet_pton(AF_INET, hp.host.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127) return true;
  const auto names = names_of_this_computer(remote_access);
  return std::find(names.begin(), names.end(), hp.host) != names.end();
}

bool origin_matches_host(const std::string& origin, const std::string& host_header) {
  static const std::string scheme = "http://";
  if (origin.size() <= scheme.size() || ascii_lower(origin.substr(0, scheme.size())) != scheme) return false;
  HostPort from_origin, from_host;
  if (!parse_host_header(origin.substr(scheme.size()), from_origin)) return false;
  if (!parse_host_header(host_header, from_host)) return false;
  return from_origin.host == from_host.host && (from_origin.port == 0 ? 80 : from_origin.port) ==
                                                   (from_host.port == 0 ? 80 : from_host.port);
}

// "same-site" counts as another site because it ignores the port, so a page from a different
// server on the same host would carry it. An absent header, passed as empty text, is not marked.
bool marked_as_another_site(const std::string& sec_fetch_site) {
  const std::string value = ascii_lower(sec_fetch_site);
  return value == "cross-site" || value == "same-site";
}

}  // namespace halvora::web
