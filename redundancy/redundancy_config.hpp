// The redundancy file "redundant.cfg": whether this instance is a primary or a backup, where the
// shared tracking files are (a file server reached by FTP or SFTP, or a local or shared folder),
// and whom to tell when another instance falls silent. Read once at start-up; fixed for the run.
#pragma once

#include <string>

#include "core/ini.hpp"
#include "core/program_files.hpp"

namespace halvora {

inline constexpr double DEFAULT_REDUNDANT_DOWN_ALERT_TIME = 300;

struct RedundancyConfig {
  bool redundant = false;  // true once every required key was read
  std::string file_access;  // "ftp" or "local"; any other value uses no tracking file
  std::string tone_tracking_file;
  long long redundant_delay = 0;  // 0: primary; more: backup with this delay in seconds
  double redundant_down_alert_time = DEFAULT_REDUNDANT_DOWN_ALERT_TIME;
  std::string redundant_instance_alias;
  std::string ftp_server;
  int ftp_port = 21;  // 22: SFTP
  std::string ftp_username;
  std::string ftp_password;
  std::string HLV_tracking_file;
  std::string redundant_admin_email;

  bool uses_file_server() const { return redundant && file_access == "ftp"; }
  bool uses_local_file() const { return redundant && file_access == "local"; }
  bool uses_sftp() const { return ftp_port == 22; }
};

// The values of the document's first section (whatever its name), in the order of the file's
// keys; the file-server keys only for "ftp". Throws IniError for a missing required key or a
// value that does not convert, and std::invalid_argument for a value the instance cannot run
// with (a negative delay, a down time that is not a positive number, a port outside 1-65535).
RedundancyConfig parse_redundancy_config(const IniDocument& document);

// The settings of this run (redundancy off until start-up has read the file).
RedundancyConfig redundancy_config();
void set_redundancy_config(const RedundancyConfig& config);

}  // namespace halvora
