// The upload of an alert's MP3 files to one server after the recording: plain FTP (passive,
// binary, port 21) or SFTP (port 22, trust on first use), chosen by the setting
// upload_ftp_port (21: FTP, anything else: SFTP). Each upload is one task on the task pool with
// its own connection; a failure stops that upload (later files are not sent) and is logged.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace halvora {

class Alert;

// What an upload returns: 1 and "audio file(s) uploaded to {server}", or 0 and
// "Failed to upload to {server}".
using UploadResult = std::pair<int, std::string>;

// The FTP port: 21, unless the environment variable HALVORA_TEST_FTP_PORT names another (for
// the project's tests only, which run their own server on a free loopback port).
int ftp_port();

// The MP3 files of the alert's groups (description -> file, as the recording left them) in
// the groups' join order; a file shared by two groups appears once, a group without an MP3
// is left out (WAV files are not uploaded).
std::vector<std::string> upload_file_list(const Alert& alert,
                                          const std::map<std::string, std::string>& mp3_files);

// Queues the upload of the files and returns at once. Does nothing while the upload server,
// user name or password is empty, or without files. Never throws.
void upload_files(const std::vector<std::string>& files);

// Uploads the files in order under their base names into `remotepath` (the login folder when
// empty). Never throw.
UploadResult uploadFTP(const std::string& ftp_server, const std::string& ftp_username,
                       const std::string& ftp_password, const std::vector<std::string>& audio_files,
                       const std::string& remotepath);
UploadResult uploadSFTP(const std::string& ftp_server, const std::string& ftp_username,
                        const std::string& ftp_password, const std::vector<std::string>& audio_files,
                        const std::string& remotepath);

// Connects the upload hook of the alert pipeline (alert_hooks) to upload_files, keeping the
// other hooks.
void install_upload_hooks();

}  // namespace halvora
