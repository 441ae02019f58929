// One SFTP connection (libssh) with trust on first use: a server's host key is checked against
// the known-hosts file "logfiles/known_hosts" (OpenSSH format). A server with no entry is
// accepted and its key recorded; a server whose key differs from its entry is refused until the
// operator removes the entry. Used by the recording upload and the redundancy tracking files.
#pragma once

#include <cstddef>
#include <istream>
#include <memory>
#include <stdexcept>
#include <string>

namespace halvora {

// The known-hosts file, relative to the working directory.
inline constexpr const char* KNOWN_HOSTS_FILE = "logfiles/known_hosts";

// Every failure of a connection; the message says what failed.
struct SftpError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The SFTP port: 22, unless the environment variable HALVORA_TEST_SFTP_PORT names another
// (for the project's tests only, which run their own server on a free loopback port).
int sftp_port();

// The level of the two host-key lines ("New host - will accept any host key", "Connected to new
// host, caching its hostkey"); none leaves them out.
enum class HostKeyLog { info, debug, none };

class SftpConnection {
 public:
  // Connects (time-out in seconds), checks or records the host key and logs in with the
  // password. Creates the known-hosts file (and its folder) empty when it is missing. Throws
  // SftpError, or std::invalid_argument for a server that is not a plain host name or address.
  SftpConnection(const std::string& server, const std::string& username, const std::string& password,
                 long timeout_seconds = 30, HostKeyLog host_key_log = HostKeyLog::info);
  ~SftpConnection();
  SftpConnection(const SftpConnection&) = delete;
  SftpConnection& operator=(const SftpConnection&) = delete;

  // Writes the local file as `remote_name` in `remote_folder` (the login folder when empty),
  // replacing a file of that name. Throws SftpError (and std::runtime_error for a local file
  // that cannot be read).
  void put(const std::string& local_path, const std::string& remote_folder,
           const std::string& remote_name);
  // Writes the bytes as the remote file (a path relative to the login folder), replacing it.
  void put_bytes(const std::string& bytes, const std::string& remote_path);
  // The whole remote file; a file longer than `max_bytes` fails. Throws SftpError.
  std::string get(const std::string& remote_path, std::size_t max_bytes);
  // Whether the remote path exists. Throws SftpError when the server cannot tell.
  bool exists(const std::string& remote_path);

 private:
  void write_stream(std::istream& in, const std::string& target, const std::string& source_name);
  struct Session;
  std::unique_ptr<Session> session_;
};

}  // namespace halvora
