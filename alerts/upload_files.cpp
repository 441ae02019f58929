/*
 * Sends an alert's audio files to the configured server in the background. The installed hook
 * calls upload_files, which checks the settings and queues one task; that task opens a single FTP
 * or SFTP connection and sends the files one by one. Both protocols run inside the same wrapper,
 * which turns an exception into a logged failure and a result pair. The queued task ignores that
 * pair, so the log is where its outcome shows.
 */
#include "alerts/upload_files.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>

#include "alerts/alert.hpp"
#include "alerts/alert_hooks.hpp"
#include "alerts/task_pool.hpp"
#include "core/environment_port.hpp"
#include "core/ftp_client.hpp"
#include "core/logging.hpp"
#include "core/settings.hpp"
#include "core/sftp_connection.hpp"

namespace halvora {

namespace {

// Given to the FTP session only; the SFTP connection is opened without a timeout argument.
constexpr long NETWORK_TIMEOUT_SECONDS = 30;

std::string base_name(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

// Runs one upload's transfer: the result pair, a failure logged as "Error uploading to
// {server}" with its reason, and the closing debug line "{kind} upload function returning".
UploadResult run_upload(const std::string& server, const char* kind, const std::function<void()>& transfer) {
  // Starts out as the failure and is replaced only after the whole transfer has returned. If the
  // third of three files fails, the result is 0 although two files were sent.
  UploadResult result{0, "Failed to upload to " + server};
  try {
    transfer();
    result = {1, "audio file(s) uploaded to " + server};
  } catch (...) {
    HLV_EXCEPTION("Error uploading to " + server);
  }
  HLV_DEBUG("{} upload function returning", kind);
  return result;
}

}  // namespace

int ftp_port() { return port_from_environment("HALVORA_TEST_FTP_PORT", 21); }

std::vector<std::string> upload_file_list(const Alert& alert,
                                          const std::map<std::string, std::string>& mp3_files) {
  std::vector<std::string> files;
  for (const PagerGroup& group : alert.pager_groups()) {
    // Groups are matched by description, so the keys of mp3_files must be the exact group
    // descriptions.
    const auto found = mp3_files.find(group.description);
    if (found == mp3_files.end()) continue;
    // A linear search instead of a set keeps the join order. Groups A, B and C with x.mp3, y.mp3
    // and x.mp3 give x.mp3, y.mp3.
    if (std::find(files.begin(), files.end(), found->second) == files.end()) files.push_back(found->second);
  }
  return files;
}

void upload_files(const std::vector<std::string>& audio_files) {
  try {
    // A local copy, so the values checked here are the same ones the task is given.
    const Settings s = current_settings();
    if (s.upload_ftp_server.empty() || s.upload_ftp_username.empty() ||
        s.upload_ftp_password.empty() || audio_files.empty()) {
      return;
    }
    HLV_INFO("FTP UPLOAD STARTS HERE");
    // The setting chooses the protocol and is not passed on as a port: FTP connects to ftp_port(),
    // and any other number, 2222 for example, leads to uploadSFTP without that number.
    const bool ftp = s.upload_ftp_port == 21;
    run_async(ftp ? "uploadFTP" : "uploadSFTP",
              [ftp, server = s.upload_ftp_server, user = s.upload_ftp_username,
               password = s.upload_ftp_password, files = audio_files,
               remote = s.upload_ftp_remote_path] {
                if (ftp) {
                  uploadFTP(server, user, password, files, remote);
                } else {
                  uploadSFTP(server, user, password, files, remote);
                }
              });
  } catch (...) {
    HLV_EXCEPTION("Error in upload_files");
  }
}

UploadResult uploadFTP(const std::string& ftp_server, const std::string& ftp_username,
                       const std::string& ftp_password, const std::vector<std::string>& audio_files,
                       const std::string& remotepath) {
  // Capturing by reference is enough here, as run_upload calls the transfer before it returns. The
  // session is opened inside it so that a failed connection or login also ends as a result of 0.
  return run_upload(ftp_server, "FTP", [&] {
    // One session for every file: the connection and the login are kept between them.
    FtpSession session(ftp_server, ftp_port(), ftp_username, ftp_password, NETWORK_TIMEOUT_SECONDS);
    for (const std::string& audio_file : audio_files) {
      const std::string file_name = base_name(audio_file);
      // Closes the file at the end of each round, also when store throws; nothing is closed when
      // the open failed.
      std::unique_ptr<FILE, decltype(&std::fclose)> in(std::fopen(audio_file.c_str(), "rb"), &std::fclose);
      if (!in) throw std::runtime_error("cannot open " + audio_file);
      std::error_code size_error;
      // The error_code form does not throw, so an unreadable size alone does not end the upload:
      // -1 is passed in its place.
      const auto size = std::filesystem::file_size(audio_file, size_error);
      HLV_DEBUG("Uploading {} to {} with command STOR {}", audio_file, ftp_server, file_name);
      session.store(in.get(), size_error ? -1 : static_cast<long long>(size), remotepath, file_name);
      HLV_INFO("{} uploaded to {}", audio_file, ftp_server);
    }
  });
}

UploadResult uploadSFTP(const std::string& ftp_server, const std::string& ftp_username,
                        const std::string& ftp_password, const std::vector<std::string>& audio_files,
                        const std::string& remotepath) {
  return run_upload(ftp_server, "SFTP", [&] {
    // Serves all the files and is closed when the transfer ends, normally or by an exception.
    SftpConnection connection(ftp_server, ftp_username, ftp_password);
    for (const std::string& audio_file : audio_files) {
      HLV_DEBUG("Uploading {} to {} at {} with command put {}", audio_file, ftp_server, remotepath,
                audio_file);
      // The full local path is read, but only its last part names the remote file. Files from
      // different folders with the same base name therefore get the same remote name.
      connection.put(audio_file, remotepath, base_name(audio_file));
      HLV_INFO("{} successfully uploaded via SFTP to {}", audio_file, ftp_server);
    }
  });
}

void install_upload_hooks() {
  // Starts from the present hooks because the whole set is handed back below; a fresh AlertHooks
  // would lose the others.
  AlertHooks hooks = alert_hooks();
  hooks.upload_files = [](const Alert&, const std::vector<std::string>& files) { upload_files(files); };
  set_alert_hooks(std::move(hooks));
}

}  // namespace halvora
