/*
 * Moves whole tracking files between memory and the file server, choosing SFTP or FTP from the
 * configured port. Reads and writes open a temporary session that ends with its statement, and
 * turn exceptions into an empty result or false. The start-up clearing instead keeps one session
 * for its steps and lets exceptions reach the caller.
 */
#include "redundancy/remote_file.hpp"

#include <algorithm>
#include <exception>

#include "core/ftp_client.hpp"
#include "core/logging.hpp"
#include "core/sftp_connection.hpp"

namespace halvora {

namespace {

FtpSession ftp_session(const RedundancyConfig& c) {
  return FtpSession(c.ftp_server, c.ftp_port, c.ftp_username, c.ftp_password, FILE_SERVER_TIMEOUT_SECONDS);
}

// No port is passed on, because this path is taken just when the configured port is 22.
SftpConnection sftp_connection(const RedundancyConfig& c, HostKeyLog host_key_log) {
  return SftpConnection(c.ftp_server, c.ftp_username, c.ftp_password, FILE_SERVER_TIMEOUT_SECONDS,
                        host_key_log);
}

}  // namespace

// The text "a\nb" gives "a\n" and "b", and an empty text gives no lines. Since the breaks stay in
// place, joined_lines restores the exact text.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(at, end - at));
    at = end;
  }
  return lines;
}

// Adds no separators: a line without its own break would run into the next one.
std::string joined_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line;
  return text;
}

std::vector<std::string> read_remote_file(const RedundancyConfig& config, const std::string& filename) {
  try {
    std::string text;
    if (config.uses_sftp()) {
      text = sftp_connection(config, HostKeyLog::debug).get(filename, TRACKING_FILE_MAX_BYTES);
    } else {
      const RemotePath path = split_remote_path(filename);
      text = ftp_session(config).retrieve(path.folder, path.name, TRACKING_FILE_MAX_BYTES);
    }
    // An existing but empty file also gives no lines, so callers cannot tell it from a failed
    // read.
    return split_lines(text);
  } catch (const std::exception& e) {
    HLV_DEBUG("Could not read remote file {}: {}", filename, e.what());
  }
  return {};
}

bool write_remote_file(const RedundancyConfig& config, const std::string& filename,
                       const std::vector<std::string>& lines) {
  try {
    if (config.uses_sftp()) {
      sftp_connection(config, HostKeyLog::none).put_bytes(joined_lines(lines), filename);
    } else {
      const RemotePath path = split_remote_path(filename);
      ftp_session(config).store_bytes(joined_lines(lines), path.folder, path.name);
    }
    return true;
  } catch (const std::exception& e) {
    HLV_WARNING("Could not write remote file {}: {}", filename, e.what());
  }
  return false;
}

void clear_remote_tracking_files(const RedundancyConfig& config) {
  const auto created = [&] {
    HLV_INFO("successfully created {} on {}", config.HLV_tracking_file, config.ftp_server);
  };
  if (config.uses_sftp()) {
    SftpConnection connection = sftp_connection(config, HostKeyLog::info);
    // The tone file is emptied unconditionally, but the instance file is created only when absent:
    // it holds the heartbeat lines of other instances, which a restart here must not wipe.
    connection.put_bytes("", config.tone_tracking_file);
    if (!connection.exists(config.HLV_tracking_file)) {
      connection.put_bytes("", config.HLV_tracking_file);
      created();
    }
    return;
  }
  FtpSession session = ftp_session(config);
  const RemotePath tones = split_remote_path(config.tone_tracking_file);
  session.store_bytes("", tones.folder, tones.name);
  const RemotePath instances = split_remote_path(config.HLV_tracking_file);
  // On this path existence is decided by looking for the exact file name in the folder's listing.
  const std::vector<std::string> names = session.list(instances.folder);
  if (std::find(names.begin(), names.end(), instances.name) == names.end()) {
    session.store_bytes("", instances.folder, instances.name);
    created();
  }
}

}  // namespace halvora
