// The remote tone source "remote.cfg": a plain or DES-encrypted tone file downloaded from a
// real HTTP(S) server on loopback (optionally through a real HTTP proxy), which replaces the
// local "tones.cfg", and the fallback to the local file. Also the DES helpers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/logging.hpp"
#include "core/settings.hpp"
#include "recognition/des_cipher.hpp"
#include "recognition/tone_file.hpp"
#include "support/child_process.hpp"
#include "support/test_files.hpp"

namespace halvora {
namespace {

namespace fs = std::filesystem;

using test::accepts_connections;
using test::Child;
using test::FileServer;
using test::free_port;
using test::read_file;
using test::read_lines;
using test::run_or_throw;
using test::TempDir;
using test::write_file;

// The loop variable is unsigned because a plain char may be negative from 0x80 up, which would
// index before the table. The byte 0x9B gives digits[9] and digits[11], "9b".
std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// DES-ECB without padding by the openssl command line, independent of the program's cipher.
std::string openssl_des_encrypt(const std::string& plain, const std::string& key,
                                const TempDir& dir) {
  // Both files have fixed names in dir, so each call overwrites those of the call before.
  write_file(dir.file("plain.bin"), plain);
  // OpenSSL 3 keeps single DES in its legacy provider, and naming one provider stops the default
  // one from loading by itself, so both are named. With -nopad the input must be whole 8-byte
  // blocks, or the command fails and this throws.
  run_or_throw("openssl enc -des-ecb -provider legacy -provider default -K " + hex(key) +
               " -nopad -in " + dir.file("plain.bin") + " -out " + dir.file("cipher.bin"));
  return read_file(dir.file("cipher.bin"));
}

// Adds 0 to 7 fill characters: 13 bytes grow to 16, while 16 stay as they are. A ';' fill after a
// final line break reads as an INI comment, so it doesn't change the tone sets.
std::string padded(std::string text, char fill) {
  while (text.size() % 8 != 0) text += fill;
  return text;
}

// tinyproxy on a loopback port, logging every request to `log`.
class Tinyproxy {
 public:
  // The port is chosen first because the configuration file, the readiness check and url() all
  // depend on it.
  Tinyproxy(const TempDir& dir) : port_(free_port()), log_(dir.file("tinyproxy.log")) {
    const std::string conf = dir.file("tinyproxy.conf");
    // LogLevel Connect makes tinyproxy log each request line, which requests_for() counts.
    write_file(conf, "Port " + std::to_string(port_) +
                         "\nListen 127.0.0.1\nAllow 127.0.0.1\nLogFile \"" + log_ +
                         "\"\nLogLevel Connect\nTimeout 30\nMaxClients 20\n");
    // With -d tinyproxy stays in the foreground, so the child process held here is the proxy
    // itself and stop() ends it.
    child_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", conf}, false);
    // Waits up to 100 times 50 ms, about 5 s, for the port to open. Without this the first
    // download could come before the proxy listens and fail for the wrong reason.
    for (int i = 0; i < 100 && !accepts_connections(port_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!accepts_connections(port_)) throw std::runtime_error("tinyproxy did not start");
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // How many requests for `url` went through the proxy.
  int requests_for(const std::string& url) const {
    int n = 0;
    for (const std::string& line : read_lines(log_)) {
      // A client sends a proxy the full URL in its request line, so the URL can be searched for as
      // it is. The " HTTP/" after it keeps a longer URL with the same beginning from being
      // counted.
      n += line.find("Request (file descriptor") != std::string::npos &&
                   line.find("GET " + url + " HTTP/") != std::string::npos
               ? 1
               : 0;
    }
    return n;
  }
  void stop() { child_->stop(); }

 private:
  int port_;
  std::string log_;
  std::unique_ptr<Child> child_;
};

// ---- DES --------------------------------------------------------------------------------

TEST(DesCipher, AgreesWithOpenSslAndTheStandardVector) {
  TempDir dir("remote");
  // The classic worked example of DES.
  const std::string key("\x13\x34\x57\x79\x9B\xBC\xDF\xF1", 8);
  const std::string plain("\x01\x23\x45\x67\x89\xAB\xCD\xEF", 8);
  EXPECT_EQ(hex(des_ecb_encrypt(plain, key)), "85e813540f0ab405");

  // The cipher adds no padding of its own, so the text must be filled to whole blocks first.
  const std::string text = padded("[Tone1]\ndescription = Engine 1\natone = 1000\n", ';');
  for (const std::string k : {"Ab3$kQ9z", "cl\xC3\xA9-42x"}) {  // the second: "clé-42x", 8 bytes
    const std::string encrypted = des_ecb_encrypt(text, k);
    // Agreement with openssl checks encryption against an independent program; the round trip on
    // the next line then checks decryption. A round trip alone would also pass if both directions
    // shared the same mistake.
    EXPECT_EQ(encrypted, openssl_des_encrypt(text, k, dir));
    EXPECT_EQ(des_ecb_decrypt(encrypted, k), text);
  }
  // No bytes are zero whole blocks, so this is valid input and not a partial block.
  EXPECT_EQ(des_ecb_decrypt("", "Ab3$kQ9z"), "");
}

TEST(DesCipher, RejectsKeysOtherThanEightBytesAndPartialBlocks) {
  const struct {
    std::string bytes, key;
  } cases[] = {
      {std::string(16, 'x'), "7 bytes"},
      {std::string(16, 'x'), "9 bytes!!"},
      {std::string(16, 'x'), ""},
      {std::string(12, 'x'), "8 bytes!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " / " + std::to_string(c.bytes.size()));
    EXPECT_THROW(des_ecb_encrypt(c.bytes, c.key), DesError);
    EXPECT_THROW(des_ecb_decrypt(c.bytes, c.key), DesError);
  }
}

// ---- the remote source ------------------------------------------------------------------

constexpr const char* LOCAL_TONES = "[Tone1]\ndescription = Local Engine\natone = 1000\nbtone = 1500\n";
// The descriptions differ from those of LOCAL_TONES, so descriptions() shows which of the two
// files filled the table.
constexpr const char* REMOTE_TONES =
    "[Tone1]\ndescription = Remote Engine\natone = 1000\nbtone = 1500\n\n"
    "[Longtone1]\ndescription = Remote Siren\nlongtone = 800\n";
constexpr const char* DES_KEY = "Ab3$kQ9z";

// Each test gets its own folder with a web root "www", a "station" folder holding a local
// tones.cfg, and a log. A test serves a file, writes remote.cfg, calls reread(), and then looks at
// the table, the station folder and the log.
class RemoteTones : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log lies in this test's own folder, so the counts taken from it start at zero.
    setup_logging_in(dir_.file("logs"), "DEBUG");
    update_settings([](Settings& s) { s.audio_sample_rate = 11025; });
    fs::create_directories(www());
    fs::create_directories(station());
    write_file(station() / "tones.cfg", LOCAL_TONES);
    server_ = std::make_unique<FileServer>(www());
    options_.folder = station();
    // Gives readtones() a memory that lasts from one reread() to the next; it is what lets a
    // second read of the same content come out as unchanged.
    options_.previous = &previous_;
  }
  // The installed proxy belongs to the process, not to the fixture. Without this, tests after the
  // proxy test would send their downloads to a proxy that has stopped.
  void TearDown() override { install_http_proxy(""); }

  fs::path www() const { return dir_.path() / "www"; }
  fs::path station() const { return dir_.path() / "station"; }
  std::string url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + "/" + name;
  }
  void serve(const std::string& name, const std::string& bytes) const {
    write_file(www() / name, bytes);
  }
  void write_remote_cfg(const std::string& text) const {
    write_file(station() / "remote.cfg", text);
  }
  ReadTonesOutcome reread() { return readtones(table_, no_alerts_active, options_); }
  std::vector<std::string> descriptions() const {
    std::vector<std::string> names;
    for (const auto& r : table_.snapshot()) names.push_back(r.description);
    return names;
  }
  // A fresh table and memory of the last parse, as in a process that just started.
  void restart() {
    // Both are cleared together. With only the table emptied, the same content could count as
    // unchanged and the table would stay empty.
    previous_.clear();
    table_.replace_all({});
  }

  std::string log() const { return dir_.file("logs/Halvora.log"); }
  // The message is a regular expression, so literal dots and brackets in it have to be escaped.
  int count_log(const std::string& level, const std::string& message) const {
    return test::count_log_lines(log(), "tone_file.cpp", level, message);
  }
  // ERROR lines with `message` followed by the details of an error.
  int count_with_details(const std::string& message) const {
    // A message with nothing after it is not counted, so a result of 1 shows that the error's
    // details were logged along with it.
    const auto following = test::log_lines_after(log(), "tone_file.cpp", "ERROR", message);
    return static_cast<int>(std::count_if(following.begin(), following.end(),
                                          [](const std::string& l) { return !l.empty(); }));
  }
  int remote_successes() const {
    return count_log("INFO", "Successfully retrieved remote tone info at "
                             "\\d\\d:\\d\\d:\\d\\d on \\d\\d/\\d\\d/\\d\\d");
  }
  int local_successes() const {
    return count_log("INFO", "Successfully retrieved local tone info at "
                             "\\d\\d:\\d\\d:\\d\\d on \\d\\d/\\d\\d/\\d\\d");
  }

  const std::vector<std::string> remote_sets_{"Remote Engine", "Remote Siren"};
  const std::vector<std::string> local_sets_{"Local Engine"};
  // Members are destroyed in reverse order, so with the folder declared before the server, the
  // server goes first and its web root outlives it.
  TempDir dir_{"remote"};
  std::unique_ptr<FileServer> server_;
  PreviousToneConfig previous_;
  ReadTonesOptions options_;
  ToneTable table_;
};

TEST_F(RemoteTones, PlainDownloadReplacesTheLocalFileAndTheTable) {
  serve("tones.cfg", REMOTE_TONES);
  write_remote_cfg("[Remote]\nURL = " + url("tones.cfg") + "\n");
  EXPECT_EQ(reread(), ReadTonesOutcome::updated);
  EXPECT_EQ(descriptions(), remote_sets_);
  EXPECT_EQ(read_file(station() / "tones.cfg"), REMOTE_TONES);
  // A download is first kept as "temp" and becomes tones.cfg only once it is accepted, so a "temp"
  // left behind means that it was not installed.
  EXPECT_FALSE(fs::exists(station() / "temp"));
  EXPECT_EQ(remote_successes(), 1);
  EXPECT_EQ(local_successes(), 0);
  EXPECT_EQ(count_log("ERROR", "Exception occurred"), 0);

  // Every re-read downloads again; an unchanged remote file leaves the table alone.
  EXPECT_EQ(reread(), ReadTonesOutcome::unchanged);
  // The success message tells of the download, not of a change, so it is logged again although the
  // table was left alone.
  EXPECT_EQ(remote_successes(), 2);
}

TEST_F(RemoteTones, DownloadWithoutALocalFileWarnsAndInstallsIt) {
  fs::remove(station() / "tones.cfg");
  serve("tones.cfg", REMOTE_TONES);
  // The first section counts whatever its name, and "url" is found in lower case. The URL of the
  // second section must be ignored, as it could not be downloaded.
  write_remote_cfg("[anything]\nurl = " + url("tones.cfg") + "\n\n[Second]\nURL = nowhere\n");
  EXPECT_EQ(reread(), ReadTonesOutcome::updated);
  EXPECT_EQ(descriptions(), remote_sets_);
  // The missing local file leaves an exception with its details and a warning in the log, but it
  // does not stop the download from being installed.
  EXPECT_EQ(count_with_details("Exception occurred"), 1);
  EXPECT_EQ(count_log("WARNING", "could note delete tones\\.cfg - insufficient permissions, in "
                                 "use, or it may not have existed"),
            1);
  EXPECT_EQ(read_file(station() / "tones.cfg"), REMOTE_TONES);
}

TEST_F(RemoteTones, EncryptedDownloads) {
  const std::string encrypted = openssl_des_encrypt(padded(REMOTE_TONES, ';'), DES_KEY, dir_);
  // If the length were a multiple of 8, the "plain file" case would decrypt to noise without an
  // error and would not test the partial block.
  ASSERT_NE(std::string(REMOTE_TONES).size() % 8, 0u);  // so that the plain file is no whole block
  // installed: the new "tones.cfg" when the download is used.
  const struct {
    const char* name;
    std::string body;
    std::string key;
    // Only a key of the wrong length or a partial block makes decryption fail. A wrong key of
    // eight bytes decrypts without an error, and the result is then turned down because it is no
    // tone file.
    bool decryption_fails;
    // Empty means that the download is turned down and the local file is used. NUL padding is gone
    // from the installed file, while ';' padding stays in it.
    std::string installed;
  } cases[] = {
      {"padded with ;", encrypted, DES_KEY, false, padded(REMOTE_TONES, ';')},
      {"padded with NUL", openssl_des_encrypt(padded(REMOTE_TONES, '\0'), DES_KEY, dir_), DES_KEY,
       false, REMOTE_TONES},
      {"wrong key", encrypted, "Zz9$kQ3b", false, ""},
      {"short key", encrypted, "Ab3$kQ9", true, ""},
      {"partial block", encrypted + "xyz", DES_KEY, true, ""},
      // Decryption fails, and the download as it came is a tone file.
      {"plain file", REMOTE_TONES, DES_KEY, true, REMOTE_TONES},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool remote_used = !c.installed.empty();
    restart();
    // An earlier case may have put its download in place of the local file, or left a "temp"
    // behind; both are reset so that the cases don't depend on their order.
    write_file(station() / "tones.cfg", LOCAL_TONES);
    fs::remove(station() / "temp");
    serve("tones.des", c.body);
    write_remote_cfg("[Remote]\nURL = " + url("tones.des") + "\nkey = " + c.key + "\n");
    // All the cases write to one log, so each compares the counts before and after its own
    // re-read.
    const int exceptions_before = count_with_details("Exception occurred");
    const int remote_before = remote_successes();
    const int local_before = local_successes();

    EXPECT_EQ(reread(), ReadTonesOutcome::updated);
    EXPECT_EQ(descriptions(), remote_used ? remote_sets_ : local_sets_);
    EXPECT_EQ(remote_successes() - remote_before, remote_used ? 1 : 0);
    EXPECT_EQ(local_successes() - local_before, remote_used ? 0 : 1);
    EXPECT_EQ(count_with_details("Exception occurred") - exceptions_before,
              c.decryption_fails ? 1 : 0);
    EXPECT_EQ(read_file(station() / "tones.cfg"), remote_used ? c.installed : LOCAL_TONES);
    EXPECT_EQ(fs::exists(station() / "temp"), !remote_used);
    // After the wrong key decryption did run, so for that case only the presence of "temp" is
    // checked, not its content.
    if (c.decryption_fails && !remote_used) {
      EXPECT_EQ(read_file(station() / "temp"), c.body);  // left as downloaded
    }
  }
}

TEST_F(RemoteTones, DownloadThatDoesNotParseFailsWithoutLocalFallback) {
  // Fills the table from the local file first, so that the checks below can show that a failed
  // re-read leaves the earlier tone sets in use.
  ASSERT_EQ(reread(), ReadTonesOutcome::updated);  // no remote source yet: the local file
  ASSERT_EQ(descriptions(), local_sets_);
  const std::string not_ini = "<html>Site under maintenance</html>\n";
  serve("tones.cfg", not_ini);
  write_remote_cfg("[Remote]\nURL = " + url("tones.cfg") + "\n");
  // A plain download that does not parse ends the re-read as failed. This differs from the
  // encrypted cases above, where an unusable download leads to the local file.
  EXPECT_EQ(reread(), ReadTonesOutcome::failed);
  EXPECT_EQ(count_with_details("Error in readtonefile"), 1);
  EXPECT_EQ(count_with_details("Error in update_tone_config"), 1);
  EXPECT_EQ(local_successes(), 1);  // only the first re-read
  EXPECT_EQ(descriptions(), local_sets_);
  EXPECT_EQ(read_file(station() / "tones.cfg"), LOCAL_TONES);
  EXPECT_EQ(read_file(station() / "temp"), not_ini);
}

TEST_F(RemoteTones, DuplicateSectionHeadersInTheDownloadAreNamedAndFail) {
  serve("tones.cfg", std::string(REMOTE_TONES) + "\n[Tone1]\ndescription = Again\n");
  write_remote_cfg("[Remote]\nURL = " + url("tones.cfg") + "\n");
  EXPECT_EQ(reread(), ReadTonesOutcome::failed);
  EXPECT_EQ(count_log("WARNING", "tones\\.cfg warning -  \\[Tone1\\] found more than once in "
                                 "tones\\.cfg\\.  Please fix tones\\.cfg file"),
            1);
  EXPECT_EQ(count_with_details("Error in readtonefile"), 1);
  // Nothing was read before this, and the failed re-read adds neither the remote nor the local
  // tone sets.
  EXPECT_EQ(table_.size(), 0u);
  EXPECT_EQ(read_file(station() / "tones.cfg"), LOCAL_TONES);
}

TEST_F(RemoteTones, UnavailableRemoteSourceFallsBackToTheLocalFile) {
  TempDir keys("remote");
  // A self-signed certificate, which the system's trust store does not know.
  run_or_throw("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
               "-keyout " + keys.file("key.pem") + " -out " + keys.file("cert.pem") +
               " -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1");
  serve("tones.cfg", REMOTE_TONES);
  // Serves the same folder as the plain server, so tones.cfg would be found and used if the
  // certificate were accepted.
  FileServer https(www(), FileServer::Tls{keys.file("cert.pem"), keys.file("key.pem")});

  const struct {
    const char* name;
    std::string remote_cfg;
    // False where the first section has no URL or there is no section at all: that counts as
    // having no remote source, not as a failed one. An empty URL and a key before any section
    // header do warn.
    bool warned;
  } cases[] = {
      {"no server", "[R]\nURL = http://127.0.0.1:" + std::to_string(free_port()) + "/tones.cfg\n",
       true},
      {"not found", "[R]\nURL = " + url("missing.cfg") + "\n", true},
      {"untrusted certificate",
       "[R]\nURL = https://localhost:" + std::to_string(https.port()) + "/tones.cfg\n", true},
      {"empty URL", "[R]\nURL =\n", true},
      {"unreadable remote.cfg", "URL = " + url("tones.cfg") + "\n", true},
      {"no URL in the first section", "[R]\nkey = x\n\n[S]\nURL = " + url("tones.cfg") + "\n",
       false},
      {"no section", "# nothing here\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case ends with the same local file, so without a fresh start the second one would
    // already report unchanged.
    restart();
    write_remote_cfg(c.remote_cfg);
    const int warnings_before = count_log("WARNING", "Remote tone info not retrieved .*");
    EXPECT_EQ(reread(), ReadTonesOutcome::updated);
    EXPECT_EQ(descriptions(), local_sets_);
    EXPECT_EQ(count_log("WARNING", "Remote tone info not retrieved .*") - warnings_before,
              c.warned ? 1 : 0);
    EXPECT_FALSE(fs::exists(station() / "temp"));
  }
  EXPECT_EQ(remote_successes(), 0);
  // Each case ends in exactly one successful local read.
  EXPECT_EQ(local_successes(), static_cast<int>(std::size(cases)));
}

TEST_F(RemoteTones, SilentServerTimesOutAfterFiveSeconds) {
  // A socket that listens but never answers: the connection is made, no reply comes.
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port is left at zero, so the system picks a free one at bind(), and getsockname() has to
  // come after that to learn its number for the URL.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // A listening socket is enough for the system to complete connections by itself, so accept() is
  // never called and the client waits for a reply.
  ASSERT_EQ(::listen(s, 4), 0);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  write_remote_cfg("[R]\nURL = http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) +
                   "/tones.cfg\n");

  const auto start = std::chrono::steady_clock::now();
  const ReadTonesOutcome outcome = reread();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ::close(s);
  EXPECT_EQ(outcome, ReadTonesOutcome::updated);
  EXPECT_EQ(descriptions(), local_sets_);
  // The lower bound allows a little timer inaccuracy below 5 s. The upper one also rules out a
  // second full attempt, which would bring the time to about 10 s.
  EXPECT_GE(elapsed, std::chrono::milliseconds(4900));
  EXPECT_LT(elapsed, std::chrono::seconds(8));
}

TEST_F(RemoteTones, ProxyCarriesPlainHttpDownloadsFromThenOn) {
  Tinyproxy proxy(dir_);
  serve("tones.cfg", REMOTE_TONES);
  write_remote_cfg("[R]\nURL = " + url("tones.cfg") + "\nProxy = " + proxy.url() + "\n");
  EXPECT_EQ(reread(), ReadTonesOutcome::updated);
  EXPECT_EQ(descriptions(), remote_sets_);
  EXPECT_EQ(proxy.requests_for(url("tones.cfg")), 1);
  // The proxy stays installed in the process after the re-read, which the next steps rely on.
  EXPECT_EQ(installed_http_proxy(), proxy.url());

  // A later remote source without Proxy still goes through the installed proxy ...
  serve("other.cfg", LOCAL_TONES);
  write_remote_cfg("[R]\nURL = " + url("other.cfg") + "\n");
  // The other file holds the local tone sets, so the table changes from the remote sets to the
  // local ones and the outcome is updated, not unchanged.
  EXPECT_EQ(reread(), ReadTonesOutcome::updated);
  EXPECT_EQ(descriptions(), local_sets_);
  EXPECT_EQ(proxy.requests_for(url("other.cfg")), 1);

  // ... so without the proxy the download fails and the local file (now that download) stays.
  proxy.stop();
  // The same URL now has different content. A download that went around the stopped proxy would
  // fetch it and report updated, so unchanged shows that no direct connection was tried.
  serve("other.cfg", REMOTE_TONES);
  EXPECT_EQ(reread(), ReadTonesOutcome::unchanged);
  EXPECT_EQ(count_log("WARNING", "Remote tone info not retrieved .*"), 1);
  // The only local read of this test is the last one, after the failed download.
  EXPECT_EQ(local_successes(), 1);
}

}  // namespace
}  // namespace halvora
