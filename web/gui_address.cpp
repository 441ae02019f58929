/*
 * Builds the web addresses of the GUI and logs them. log_gui_addresses starts with the loopback
 * URL; with remote access on, it passes the result of own_ipv4_addresses through remote_gui_urls
 * and logs what is left on one line. Nothing is kept between calls.
 */
#include "web/gui_address.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>

#include "core/logging.hpp"

namespace halvora::web {

std::string local_gui_url(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

std::vector<std::string> remote_gui_urls(int port, const std::vector<std::string>& ipv4_addresses) {
  std::vector<std::string> urls;
  for (const std::string& address : ipv4_addresses) {
    if (address.empty() || address.rfind("127.", 0) == 0) continue;
    const std::string url = "http://" + address + ":" + std::to_string(port) + "/";
    if (std::find(urls.begin(), urls.end(), url) == urls.end()) urls.push_back(url);
  }
  return urls;
}

std::vector<std::string> own_ipv4_addresses() {
  std::vector<std::string> addresses;
  ifaddrs* list = nullptr;
  // A failed query gives the same empty list as a computer without addresses; log_gui_addresses
  // answers both with its warning.
  if (getifaddrs(&list) != 0) return addresses;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // ifa_addr is null for an interface without an address, so it is tested before sa_family.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    if (!(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text))
      addresses.emplace_back(text);
  }
  freeifaddrs(list);
  return addresses;
}

void log_gui_addresses(int port, bool remote_access) {
  HLV_INFO("Web GUI on this computer: {}", local_gui_url(port));
  if (!remote_access) return;
  const std::vector<std::string> urls = remote_gui_urls(port, own_ipv4_addresses());
  if (urls.empty()) {
    HLV_WARNING("Web GUI: remote access is on, but this computer has no network address yet");
    return;
  }
  std::string joined;
  for (const std::string& url : urls) joined += (joined.empty() ? "" : ", ") + url;
  HLV_INFO("Web GUI from other computers (after logging in): {}", joined);
}

}  // namespace halvora::web
