// Plain FTP through libcurl, for the recording upload and the redundancy tracking files. One
// FtpSession is one connection and one login: libcurl keeps both between the transfers of a
// session (passive mode, binary type) and ends with QUIT when the session goes. Remote paths
// are relative to the login folder unless they begin with "/".
#pragma once

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace halvora {

// Every failure of a session; the message says what failed.
struct FtpError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Refuses (std::invalid_argument) a server setting that is not a plain host name or address:
// anything that could change what a URL or an SSH destination names (a user part, a port, a
// path, a query, blanks).
void check_server_name(const std::string& server);

// "folder/name" split at its last "/" (the folder is empty for a plain name).
struct RemotePath {
  std::string folder;
  std::string name;
};
RemotePath split_remote_path(const std::string& path);

class FtpSession {
 public:
  // Nothing is sent yet: the connection is made by the first transfer. `timeout_seconds` bounds
  // the connection, every server answer and any stall of a transfer. Throws FtpError or
  // std::invalid_argument for a bad server name.
  FtpSession(const std::string& server, int port, const std::string& username,
             const std::string& password, long timeout_seconds);
  ~FtpSession();
  FtpSession(const FtpSession&) = delete;
  FtpSession& operator=(const FtpSession&) = delete;

  // STOR of `size` bytes (negative: unknown) read from `in` as `name` in `folder` (the login
  // folder when empty), replacing a file of that name.
  void store(std::FILE* in, long long size, const std::string& folder, const std::string& name);
  // STOR of bytes held in memory.
  void store_bytes(const std::string& bytes, const std::string& folder, const std::string& name);
  // RETR of the whole file into memory; a file longer than `max_bytes` fails the transfer.
  std::string retrieve(const std::string& folder, const std::string& name, std::size_t max_bytes);
  // NLST: the names in the folder (the login folder when empty).
  std::vector<std::string> list(const std::string& folder);

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
};

}  // namespace halvora
