/*
 * Opens a password login to an SFTP server through libssh and moves whole files over it. The
 * constructor does the set-up in a fixed order: known-hosts file, options, connection, host-key
 * decision, login, SFTP channel. The password is therefore sent only after the host key was
 * accepted, and a constructed object is ready for transfers. Uploads from disk and from memory
 * meet in write_stream; downloads are collected in memory up to a limit. The connections of the
 * process share one mutex around the known-hosts file.
 */
#include "core/sftp_connection.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include "core/environment_port.hpp"
#include "core/ftp_client.hpp"
#include "core/logging.hpp"
#include "core/safe_file.hpp"

namespace halvora {

namespace {

void log_host_key_line(HostKeyLog level, const char* line) {
  if (level == HostKeyLog::info) HLV_INFO("{}", line);
  if (level == HostKeyLog::debug) HLV_DEBUG("{}", line);
}

// Buffer size for uploads and downloads; a local file of 100 KiB is read as three full chunks and
// one of 4 KiB.
constexpr std::size_t WRITE_CHUNK = 32 * 1024;

// Serialises every look-up and change of the known-hosts file in this process, so two first
// contacts at once cannot lose a key or interleave their lines.
std::mutex known_hosts_lock;

// Call with known_hosts_lock held. A failure to create the folder is not reported by itself: it
// shows when the file cannot be opened.
void ensure_known_hosts_file() {
  namespace fs = std::filesystem;
  const fs::path path(KNOWN_HOSTS_FILE);
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  // symlink_status looks at the link itself, so a link whose target is missing counts as present
  // and no file is created through it.
  if (!fs::exists(fs::symlink_status(path, error))) {
    std::ofstream create(path, std::ios::app);
    if (!create) throw SftpError("cannot create " + path.string());
  }
}

// Appends one entry ("name keytype key") to the known-hosts file by replacing the whole file,
// so a crash or a full disk leaves the previous file whole.
void record_host_key(ssh_session session) {
  char* entry = nullptr;
  if (ssh_session_export_known_hosts_entry(session, &entry) != SSH_OK || entry == nullptr) {
    throw SftpError(std::string("cannot read the server's host key: ") + ssh_get_error(session));
  }
  std::string line(entry);
  // The entry was allocated by libssh and must go back to it; line already holds a copy.
  ssh_string_free_char(entry);
  if (line.empty() || line.back() != '\n') line += '\n';
  std::string content;
  try {
    content = read_regular_file(KNOWN_HOSTS_FILE);
  } catch (const SafeFileError&) {
    // A missing file counts as empty. One that exists but cannot be read ends the attempt, because
    // replacing it with the new line alone would lose the keys recorded before.
    if (std::filesystem::exists(std::filesystem::symlink_status(KNOWN_HOSTS_FILE))) throw;
  }
  // Without this, a last line lacking its newline would run into the new entry and spoil both.
  if (!content.empty() && content.back() != '\n') content += '\n';
  replace_file(KNOWN_HOSTS_FILE, content + line);
}

// libssh tells a file without this host apart from a missing file; both mean first contact. A
// changed key or another key type is not included, so it leads to refusal.
bool no_entry(ssh_known_hosts_e state) {
  return state == SSH_KNOWN_HOSTS_UNKNOWN || state == SSH_KNOWN_HOSTS_NOT_FOUND;
}

}  // namespace

int sftp_port() { return port_from_environment("HALVORA_TEST_SFTP_PORT", 22); }

struct SftpConnection::Session {
  ssh_session ssh = nullptr;
  sftp_session sftp = nullptr;
  std::string server;

  // Also runs when the SftpConnection constructor throws half-way, hence the null checks. The SFTP
  // channel lives on the SSH session and must be freed before it.
  ~Session() {
    if (sftp != nullptr) sftp_free(sftp);
    if (ssh != nullptr) {
      if (ssh_is_connected(ssh)) ssh_disconnect(ssh);
      ssh_free(ssh);
    }
  }

  // Adds libssh's latest error text for the session, so ssh must not be null; a failed ssh_new is
  // thrown directly instead.
  [[noreturn]] void fail(const std::string& what) const {
    throw SftpError(what + ": " + ssh_get_error(ssh));
  }
};

SftpConnection::SftpConnection(const std::string& server, const std::string& username,
                               const std::string& password, long timeout_seconds,
                               HostKeyLog host_key_log)
    : session_(std::make_unique<Session>()) {
  check_server_name(server);
  Session& s = *session_;
  s.server = server;
  {
    std::lock_guard<std::mutex> lock(known_hosts_lock);
    ensure_known_hosts_file();
  }
  s.ssh = ssh_new();
  if (s.ssh == nullptr) throw SftpError("cannot start an SSH session");
  const int port = sftp_port();
  const long timeout = timeout_seconds;
  // libssh takes these option values by address, so each needs a variable. False keeps the
  // machine's OpenSSH configuration files from altering the connection, and /dev/null as the
  // global list leaves KNOWN_HOSTS_FILE as the only source of known keys.
  const bool read_user_config = false;
  if (ssh_options_set(s.ssh, SSH_OPTIONS_HOST, server.c_str()) != SSH_OK ||
      ssh_options_set(s.ssh, SSH_OPTIONS_PORT, &port) != SSH_OK ||
      ssh_options_set(s.ssh, SSH_OPTIONS_USER, username.c_str()) != SSH_OK ||
      ssh_options_set(s.ssh, SSH_OPTIONS_TIMEOUT, &timeout) != SSH_OK ||
      ssh_options_set(s.ssh, SSH_OPTIONS_PROCESS_CONFIG, &read_user_config) != SSH_OK ||
      ssh_options_set(s.ssh, SSH_OPTIONS_KNOWNHOSTS, KNOWN_HOSTS_FILE) != SSH_OK ||
      ssh_options_set(s.ssh, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") != SSH_OK) {
    s.fail("cannot set the SSH options for " + server);
  }

  bool new_host = false;
  {
    std::lock_guard<std::mutex> lock(known_hosts_lock);
    // This look-up before connecting only decides whether the first log line is written. The lock
    // is released again so that a slow connection does not hold up others.
    new_host = no_entry(ssh_session_has_known_hosts_entry(s.ssh));
  }
  if (new_host) log_host_key_line(host_key_log, "New host - will accept any host key");
  if (ssh_connect(s.ssh) != SSH_OK) s.fail("cannot connect to " + server);
  {
    // Decided again under the lock: another connection may have recorded the key meanwhile.
    std::lock_guard<std::mutex> lock(known_hosts_lock);
    // Compares the key the server presented while connecting with the file.
    const ssh_known_hosts_e state = ssh_session_is_known_server(s.ssh);
    if (no_entry(state)) {
      log_host_key_line(host_key_log, "Connected to new host, caching its hostkey");
      record_host_key(s.ssh);
    } else if (state != SSH_KNOWN_HOSTS_OK) {
      // Takes every state other than a match or no entry, so failing to check the key also refuses
      // the server.
      throw SftpError("the host key of " + server + " does not match its entry in " +
                      KNOWN_HOSTS_FILE + " (remove the entry if the server's key was changed)");
    }
  }
  // The null user name makes libssh use SSH_OPTIONS_USER. A partial success, where the server
  // wants a further method, counts as failure.
  if (ssh_userauth_password(s.ssh, nullptr, password.c_str()) != SSH_AUTH_SUCCESS) {
    s.fail("login to " + server + " as " + username + " failed");
  }
  s.sftp = sftp_new(s.ssh);
  if (s.sftp == nullptr) s.fail("cannot open an SFTP channel to " + server);
  // The handle is already stored in the session, so its destructor frees it if this throws.
  if (sftp_init(s.sftp) != SSH_OK) s.fail("cannot start SFTP on " + server);
}

// Defined here because deleting through the unique_ptr needs the complete Session type.
SftpConnection::~SftpConnection() = default;

void SftpConnection::put(const std::string& local_path, const std::string& remote_folder,
                         const std::string& remote_name) {
  // Opened before the remote file, so a missing local file leaves the remote one untouched.
  std::ifstream in(local_path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + local_path);
  std::string target = remote_name;
  if (!remote_folder.empty()) {
    // Folders "up" and "up/" both give "up/a.mp3" for the name "a.mp3".
    target = remote_folder + (remote_folder.back() == '/' ? "" : "/") + remote_name;
  }
  write_stream(in, target, local_path);
}

void SftpConnection::put_bytes(const std::string& bytes, const std::string& remote_path) {
  std::istringstream in(bytes);
  write_stream(in, remote_path, "memory");
}

void SftpConnection::write_stream(std::istream& in, const std::string& target, const std::string& source_name) {
  Session& s = *session_;
  // Creates the file with mode 0644 or empties an existing one. Once it is open, errors are held
  // back until sftp_close has run.
  sftp_file file = sftp_open(s.sftp, target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH);
  if (file == nullptr) s.fail("cannot create " + target + " on " + s.server);
  std::vector<char> buffer(WRITE_CHUNK);
  bool written = true;
  // The last short read sets the end-of-file state but still reports its bytes through gcount, so
  // the tail is written before the loop ends: 70 KiB goes as 32, 32 and 6.
  while (written && in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto count = static_cast<std::size_t>(in.gcount());
    std::size_t done = 0;
    while (done < count) {
      const ssize_t n = sftp_write(file, buffer.data() + done, count - done);
      // The server may take fewer bytes than offered, so the rest is offered again. Zero counts as
      // failure, as it would otherwise loop forever.
      if (n <= 0) {
        written = false;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
  }
  // Tells the end of the source from a read error. It means nothing after a failed write, which is
  // why written is tested first below.
  const bool read_fully = in.eof() && !in.bad();
  const int closed = sftp_close(file);
  if (!written) s.fail("writing " + target + " on " + s.server + " failed");
  if (!read_fully) throw std::runtime_error("cannot read " + source_name);
  if (closed != SSH_OK) s.fail("closing " + target + " on " + s.server + " failed");
}

std::string SftpConnection::get(const std::string& remote_path, std::size_t max_bytes) {
  Session& s = *session_;
  sftp_file file = sftp_open(s.sftp, remote_path.c_str(), O_RDONLY, 0);
  if (file == nullptr) s.fail("cannot open " + remote_path + " on " + s.server);
  std::string bytes;
  std::vector<char> buffer(WRITE_CHUNK);
  for (;;) {
    const ssize_t n = sftp_read(file, buffer.data(), buffer.size());
    if (n < 0) {
      sftp_close(file);
      s.fail("reading " + remote_path + " on " + s.server + " failed");
    }
    if (n == 0) break;
    // Checked before appending, so the result never exceeds the limit: with max_bytes 100000 and
    // 98304 bytes held, 1696 more pass and 1697 throw.
    if (bytes.size() + static_cast<std::size_t>(n) > max_bytes) {
      sftp_close(file);
      throw SftpError(remote_path + " on " + s.server + " is longer than " + std::to_string(max_bytes) + " bytes");
    }
    bytes.append(buffer.data(), static_cast<std::size_t>(n));
  }
  sftp_close(file);
  return bytes;
}

bool SftpConnection::exists(const std::string& remote_path) {
  Session& s = *session_;
  sftp_attributes attributes = sftp_stat(s.sftp, remote_path.c_str());
  if (attributes != nullptr) {
    sftp_attributes_free(attributes);
    return true;
  }
  // Only this answer means absent; others, such as a denied permission, throw so that the caller
  // does not take them for a missing file.
  if (sftp_get_error(s.sftp) == SSH_FX_NO_SUCH_FILE) return false;
  s.fail("cannot look up " + remote_path + " on " + s.server);
}

}  // namespace halvora
