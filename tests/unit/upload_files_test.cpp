// The upload's choices without a server: which files go and in which order, when nothing is
// uploaded at all, and failures that end an upload with its error line (a refused connection,
// a server name that is not a host, a missing file). The transfers themselves are tested
// against real FTP and SSH servers by the integration tests.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "alerts/alert.hpp"
#include "alerts/upload_files.hpp"
#include "core/settings.hpp"
#include "core/sftp_connection.hpp"
#include "support/log_capture.hpp"
#include "support/test_files.hpp"

using namespace halvora;

namespace {

// A loopback port that nothing listens on.
int closed_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(s);
  return ntohs(address.sin_port);
}

ToneSet record_for(const std::string& description) {
  ToneSet record;
  record.description = description;
  return record;
}

}  // namespace

TEST(UploadFiles, ListsEveryGroupsMp3InJoinOrderOnce) {
  const double t9 = 1'741'529'223.0, t10 = 1'741'529'227.0, t11 = 1'741'529'228.0;
  Alert alert(PagerGroup{"Station 9", t9, ""}, record_for("Station 9"));
  alert.add_pager_group(PagerGroup{"Station 10", t10, ""}, record_for("Station 10"));
  alert.add_pager_group(PagerGroup{"Station 9", t9, ""}, record_for("Station 9"));  // same file
  alert.add_pager_group(PagerGroup{"Station 11", t11, ""}, record_for("Station 11"));  // no MP3
  const std::map<std::string, std::string> mp3_files = {
      {"Station 9", "./audio/Station_9.mp3"}, {"Station 10", "/tmp/halvora-recordings/Station_10.mp3"}};
  EXPECT_EQ(upload_file_list(alert, mp3_files),
            (std::vector<std::string>{"./audio/Station_9.mp3", "/tmp/halvora-recordings/Station_10.mp3"}));
}

TEST(UploadFiles, NothingIsQueuedWithoutServerUserAndPassword) {
  struct Case {
    const char* server;
    const char* user;
    const char* password;
  };
  // An empty password stops the upload even where the server takes anonymous logins.
  const Case cases[] = {{"", "u", "p"}, {"ftp.example.org", "", "p"}, {"ftp.example.org", "u", ""}};
  const Settings before = current_settings();
  for (const Case& c : cases) {
    update_settings([&](Settings& s) {
      s.upload_ftp_server = c.server;
      s.upload_ftp_username = c.user;
      s.upload_ftp_password = c.password;
    });
    test::LogCapture log;
    upload_files({"./audio/Station_9.mp3"});
    EXPECT_FALSE(log.has("FTP UPLOAD STARTS HERE")) << c.server << "/" << c.user << "/" << c.password;
  }
  update_settings([&](Settings& s) { s = before; });
}

TEST(UploadFiles, AFailureEndsTheUploadWithItsErrorLine) {
  test::TempDir dir("upload");
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  test::write_file(dir.file("a.mp3"), "ID3");
  const std::string port = std::to_string(closed_port());
  ::setenv("HALVORA_TEST_FTP_PORT", port.c_str(), 1);
  ::setenv("HALVORA_TEST_SFTP_PORT", port.c_str(), 1);

  struct Case {
    const char* what;
    bool sftp;
    const char* server;
  };
  const Case cases[] = {
      {"FTP, connection refused", false, "127.0.0.1"},
      {"FTP, not a host name", false, "127.0.0.1/x?"},
      {"SFTP, connection refused", true, "127.0.0.1"},
      {"SFTP, a user part in the server name", true, "root@127.0.0.1"},
  };
  for (const Case& c : cases) {
    test::LogCapture log;
    const std::vector<std::string> files{"a.mp3"};
    const UploadResult result = c.sftp ? uploadSFTP(c.server, "u", "p", files, "")
                                       : uploadFTP(c.server, "u", "p", files, "");
    EXPECT_EQ(result, (UploadResult{0, std::string("Failed to upload to ") + c.server})) << c.what;
    EXPECT_TRUE(log.has_prefix(std::string("Error uploading to ") + c.server + "\n")) << c.what;
    EXPECT_TRUE(log.has(c.sftp ? "SFTP upload function returning" : "FTP upload function returning"));
  }
  // The SFTP attempt left an empty known-hosts file behind: no host is known.
  EXPECT_EQ(test::read_file(dir.file(KNOWN_HOSTS_FILE)), "");

  ::unsetenv("HALVORA_TEST_FTP_PORT");
  ::unsetenv("HALVORA_TEST_SFTP_PORT");
  std::filesystem::current_path(previous);
}
