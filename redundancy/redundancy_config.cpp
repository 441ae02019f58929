/*
 * Turns the first section of an INI document into a checked settings value and keeps one
 * process-wide copy of it behind a mutex. Parsing works on a local value and leaves the shared
 * copy alone, so a throw half-way changes nothing for readers. Readers receive a copy and hold the
 * lock just for the copying.
 */
#include "redundancy/redundancy_config.hpp"

#include <cmath>
#include <mutex>
#include <stdexcept>

namespace halvora {

namespace {

std::mutex config_lock;
RedundancyConfig current;

}  // namespace

RedundancyConfig parse_redundancy_config(const IniDocument& document) {
  const std::vector<std::string> sections = document.sections();
  if (sections.empty()) throw IniMissingError("the file has no section");
  const std::string& section = sections.front();

  RedundancyConfig c;
  c.file_access = document.get(section, "file_access");
  c.tone_tracking_file = document.get(section, "tone_tracking_file");
  c.redundant_delay = document.get_int(section, "redundant_delay");
  if (c.redundant_delay < 0) throw std::invalid_argument("redundant_delay is negative");
  if (document.has_key(section, "redundant_down_alert_time")) {
    c.redundant_down_alert_time = document.get_double(section, "redundant_down_alert_time");
    // A NaN compares false with "<= 0", so the finite test is what rejects it, along with
    // infinity.
    if (!std::isfinite(c.redundant_down_alert_time) || c.redundant_down_alert_time <= 0) {
      throw std::invalid_argument("redundant_down_alert_time must be a positive number of seconds");
    }
  }
  // With a delay of 30 and no alias key the name becomes "HLV delay of 30 seconds".
  c.redundant_instance_alias = document.has_key(section, "redundant_instance_alias")
                                   ? document.get(section, "redundant_instance_alias")
                                   : "HLV delay of " + std::to_string(c.redundant_delay) + " seconds";
  if (c.file_access == "ftp") {
    c.ftp_server = document.get(section, "ftp_server");
    if (document.has_key(section, "ftp_port")) {
      // The range is tested on the 64-bit value before narrowing: 4294967317 would otherwise wrap
      // to 21 in a 32-bit int.
      const long long port = document.get_int(section, "ftp_port");
      if (port < 1 || port > 65535) throw std::invalid_argument("ftp_port is not a port number");
      c.ftp_port = static_cast<int>(port);
    }
    c.ftp_username = document.get(section, "ftp_username");
    c.ftp_password = document.get(section, "ftp_password");
    c.HLV_tracking_file = document.get(section, "hlv_tracking_file");
    c.redundant_admin_email = document.get(section, "redundant_admin_email");
  }
  c.redundant = true;
  return c;
}

RedundancyConfig redundancy_config() {
  std::lock_guard<std::mutex> lock(config_lock);
  return current;
}

void set_redundancy_config(const RedundancyConfig& config) {
  std::lock_guard<std::mutex> lock(config_lock);
  current = config;
}

}  // namespace halvora
