// Heartbeat file, removal of old files, and the refresh of the certificate bundle against a
// real HTTPS server on loopback.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "core/housekeeping.hpp"
#include "core/local_cas.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "support/child_process.hpp"
#include "support/test_files.hpp"

namespace halvora {
namespace {

namespace fs = std::filesystem;

using test::file_names;
using test::FileServer;
using test::free_port;
using test::read_file;
using test::run_or_throw;
using test::set_mtime;
using test::TempDir;
using test::WorkingDirectory;
using test::write_file;

// The text following an ERROR line of housekeeping.cpp with `message`, or "" when the log has
// no such line. An exception logged with its details always has a non-empty next line.
std::string details_after_error(const std::string& log_path, const std::string& message) {
  // Only the first line returned is used, so a test that compares with "" learns both whether the
  // error was logged and whether details came with it.
  const auto following = test::log_lines_after(log_path, "housekeeping.cpp", "ERROR", message);
  return following.empty() ? "" : following.front();
}


// The WARNING line of a failed certificate refresh, or "" when the log has none.
std::string refresh_warning(const std::string& log_path) {
  // The details of a failed refresh stand on the warning line itself, not on the next one, so the
  // open-ended pattern lets callers search the returned line for the cause.
  const std::regex pattern = test::log_line_pattern("housekeeping.cpp", "WARNING", "Unable to update cacert\\.pem: .*");
  for (const std::string& line : test::read_lines(log_path))
    if (std::regex_search(line, pattern)) return line;
  return "";
}

// ---- heartbeat --------------------------------------------------------------------------

TEST(Heartbeat, HoldsOnlyTheShortestDecimalTimeAndIsRewritten) {
  // write_heartbeat takes no path: the file lands in the folder given to setup_logging_in, which
  // therefore has to run first.
  TempDir dir("hk");
  setup_logging_in(dir.file("logs"), "INFO");
  // 1738332187.1 has no exact binary form, so printing a fixed high number of digits would show a
  // tail after the .1. A whole number of seconds still keeps its ".0".
  const std::pair<double, const char*> cases[] = {
      {1738332187.123456, "1738332187.123456"},
      {1738332187.0, "1738332187.0"},
      {1738332187.5, "1738332187.5"},
      {1738332187.1, "1738332187.1"},
  };
  // All cases write the same file. The text shrinks from 17 characters to 12 after the first one,
  // so a rewrite that did not drop the old content would leave trailing digits behind.
  for (const auto& [time, text] : cases) {
    write_heartbeat(time);
    EXPECT_EQ(read_file(dir.file("logs/heartbeat.log")), text);
  }
}

TEST(Heartbeat, FailureToWriteIsReportedToTheCaller) {
  TempDir dir("hk");
  setup_logging_in(dir.file("logs"), "INFO");
  // With the folder gone the file cannot be created, and the call has to throw rather than make
  // the folder again.
  fs::remove_all(dir.file("logs"));
  EXPECT_THROW(write_heartbeat(1738332187.5), std::system_error);
}

TEST(Heartbeat, ALinkInItsPlaceIsReplacedAndWhatItPointsToIsLeftAlone) {
  // Where the link points, relative to the log folder.
  const char* const cases[] = {
      "../victim.txt",     // a file outside the log folder
      "../not-there.txt",  // nothing: must not be created
      "heartbeat.log",     // itself (a loop)
  };
  // Every link gets its own folder and log, so the count of one warning below is not mixed with
  // that of another case.
  for (const char* link_to : cases) {
    TempDir dir("hk");
    setup_logging_in(dir.file("logs"), "INFO");
    write_file(dir.file("victim.txt"), "precious");
    // The target is stored as given and resolved from the folder holding the link, so
    // "../victim.txt" means the file next to logs.
    fs::create_symlink(link_to, dir.file("logs/heartbeat.log"));

    write_heartbeat(1738332187.5);
    write_heartbeat(1738332188.5);

    // symlink_status looks at the entry itself. Plain status would follow a surviving link and
    // could report the victim as a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir.file("logs/heartbeat.log")))) << link_to;
    EXPECT_EQ(read_file(dir.file("logs/heartbeat.log")), "1738332188.5") << link_to;
    EXPECT_EQ(read_file(dir.file("victim.txt")), "precious") << link_to;
    EXPECT_FALSE(fs::exists(dir.file("not-there.txt"))) << link_to;
    // Once per link found: the second write finds the regular file.
    EXPECT_EQ(test::count_log_lines(dir.file("logs/Halvora.log"), "housekeeping.cpp", "WARNING",
                                    ".*heartbeat\\.log was a symbolic link to " + std::string(link_to) +
                                        "; replaced it with a regular file.*"),
              1)
        << link_to;
  }
}

// Opening a FIFO for writing normally waits for a reader. There is none here, so a blocking open
// would hang the test instead of failing it.
TEST(Heartbeat, AFifoInItsPlaceFailsAtOnceInsteadOfBlocking) {
  TempDir dir("hk");
  setup_logging_in(dir.file("logs"), "INFO");
  ASSERT_EQ(::mkfifo(dir.file("logs/heartbeat.log").c_str(), 0644), 0);
  EXPECT_THROW(write_heartbeat(1738332187.5), std::system_error);
  // Unlike a symbolic link, the FIFO is not replaced.
  EXPECT_TRUE(fs::is_fifo(dir.file("logs/heartbeat.log")));
}

// ---- removal of old files ---------------------------------------------------------------

TEST(Housekeeping, DeletesRegularFilesOlderThanThirtyDaysInBothFolders) {
  TempDir dir("hk");
  setup_logging_in(dir.file("logs"), "INFO");
  fs::create_directories(dir.file("logs/archive"));
  fs::create_directories(dir.file("audio"));
  // A fixed time is passed to delete_old_files, so the limit can be tested to the second whatever
  // the real clock says.
  const std::time_t now = 1767000000;
  const std::time_t day = 86400;
  struct Case {
    const char* path;
    std::time_t age;
    bool kept;
  };
  // The limit is 30 * 86400 = 2592000 seconds and is exclusive: a file of exactly that age stays,
  // one second more and it goes. The names carry dates too, but the age comes from the
  // modification time set below.
  const Case cases[] = {
      {"logs/Halvora.log.2025-11-01", 31 * day, false},
      {"logs/heartbeat.log", 31 * day, false},
      {"logs/known_hosts", 400 * day, true},  // the SFTP servers' keys are never aged out
      {"logs/Halvora.log", 0, true},
      {"logs/Halvora.log.2025-11-20", 29 * day, true},
      {"logs/archive/old.txt", 40 * day, true},  // inside a sub-directory: not visited
      {"audio/Station_1_2025_11_01_08_00_00.mp3", 31 * day, false},
      {"audio/Station_1_2025_11_03_08_00_00.wav", 29 * day, true},
      {"audio/exactly_thirty_days.wav", 2592000, true},
      {"audio/one_second_more.wav", 2592001, false},
  };
  // The time is set after the content, because writing would move it back to the present.
  for (const Case& c : cases) {
    write_file(dir.file(c.path), "data");
    set_mtime(dir.file(c.path), now - c.age);
  }
  // Creating old.txt changed the folder's own modification time, so it is aged only now. An old
  // directory must stay as well.
  set_mtime(dir.file("logs/archive"), now - 40 * day);

  delete_old_files(dir.file("logs"), dir.file("audio"), static_cast<double>(now));

  for (const Case& c : cases) EXPECT_EQ(fs::exists(dir.file(c.path)), c.kept) << c.path;
  EXPECT_TRUE(fs::is_directory(dir.file("logs/archive")));
}

// Covers the call without arguments, which has to find both folders and the current time by
// itself.
TEST(Housekeeping, UsesTheLogDirectoryAndTheAudioFolderOfTheWorkingDirectory) {
  TempDir dir("hk");
  setup_logging_in(dir.file("logs"), "INFO");
  fs::create_directories(dir.file("work/audio"));
  // The real clock is needed here since no time can be passed in. One day beyond the limit leaves
  // room for the time the test takes.
  const std::time_t old = std::time(nullptr) - 31 * 86400;
  for (const char* path : {"logs/Halvora.log.2025-01-01", "work/audio/old.mp3"}) {
    write_file(dir.file(path), "data");
    set_mtime(dir.file(path), old);
  }
  {
    // The log folder lies beside work, not in it, so it can only come from the logging setup,
    // while audio is found relative to the current directory.
    WorkingDirectory cwd(dir.file("work"));
    delete_old_files();
  }
  EXPECT_FALSE(fs::exists(dir.file("logs/Halvora.log.2025-01-01")));
  EXPECT_FALSE(fs::exists(dir.file("work/audio/old.mp3")));
}

// The log folder is handled first. When it cannot be read, the pass stops there, and an audio file
// that is 31 days old and would otherwise go is still present.
TEST(Housekeeping, AnErrorEndsThePassAndIsLoggedNotThrown) {
  TempDir dir("hk");
  setup_logging_in(dir.file("logs"), "INFO");
  fs::create_directories(dir.file("audio"));
  write_file(dir.file("audio/old.mp3"), "data");
  const std::time_t now = std::time(nullptr);
  set_mtime(dir.file("audio/old.mp3"), now - 31 * 86400);

  EXPECT_NO_THROW(
      delete_old_files(dir.file("missing"), dir.file("audio"), static_cast<double>(now)));

  EXPECT_NE(details_after_error(dir.file("logs/Halvora.log"), "Error in delete_old_files"), "");
  EXPECT_TRUE(fs::exists(dir.file("audio/old.mp3")));  // not reached in this pass
}

TEST(Housekeeping, LinksAreLeftAloneAndEveryOtherOldFileIsStillRemoved) {
  TempDir dir("hk");
  setup_logging_in(dir.file("logs"), "INFO");
  fs::create_directories(dir.file("audio"));
  fs::create_directories(dir.file("elsewhere"));
  const std::time_t now = std::time(nullptr);
  // The files behind the links are past the limit as well, so a pass that followed a link and
  // judged its target would have a reason to delete.
  const std::time_t old = now - 40 * 86400;
  for (const char* path : {"logs/Halvora.log.2025-01-01", "audio/Station_1_old.mp3", "victim.txt",
                           "elsewhere/old.mp3"}) {
    write_file(dir.file(path), "data");
    set_mtime(dir.file(path), old);
  }
  // Links of every kind, in both folders: to themselves, in a circle, to an old file outside, to
  // a folder and to nothing.
  const std::pair<const char*, const char*> links[] = {
      {"logs/loop.log", "loop.log"},        {"logs/a.log", "b.log"},
      {"logs/b.log", "a.log"},              {"logs/zz.log", "../victim.txt"},
      {"logs/up", ".."},                    {"audio/loop.mp3", "loop.mp3"},
      {"audio/zz.mp3", "../elsewhere/old.mp3"}, {"audio/gone.mp3", "nothing"},
  };
  for (const auto& [link, target] : links) fs::create_symlink(target, dir.file(link));

  delete_old_files(dir.file("logs"), dir.file("audio"), static_cast<double>(now));

  EXPECT_FALSE(fs::exists(dir.file("logs/Halvora.log.2025-01-01")));
  EXPECT_FALSE(fs::exists(dir.file("audio/Station_1_old.mp3")));
  // is_symlink examines the link itself. exists would follow it, which cannot work for the loops
  // and gives false for the link to nothing.
  for (const auto& [link, target] : links) EXPECT_TRUE(fs::is_symlink(dir.file(link))) << link;
  EXPECT_EQ(read_file(dir.file("victim.txt")), "data");
  EXPECT_TRUE(fs::exists(dir.file("elsewhere/old.mp3")));
  // Loops and dangling links are ordinary entries to the pass, not failures, so no error may be
  // logged for them.
  EXPECT_EQ(details_after_error(dir.file("logs/Halvora.log"), "Error in delete_old_files"), "");
}

TEST(Housekeeping, AnEntryThatCannotBeHandledIsLoggedAndTheOthersAreStillVisited) {
  // An entry whose full path is longer than the system accepts (PATH_MAX) fails on its own,
  // even for root; the folder itself is still reachable.
  TempDir dir("hk");
  setup_logging_in(dir.file("logs"), "INFO");
  // Each round adds 201 characters, so the loop ends with a length from PATH_MAX - 240 to PATH_MAX
  // - 40. A slash and the 250-character name then exceed the limit by at least 11, while "/a.log"
  // adds 6 and still fits.
  fs::path deep = dir.path();
  while (deep.string().size() < PATH_MAX - 240) deep /= std::string(200, 'd');
  fs::create_directories(deep);
  fs::create_directories(dir.file("audio"));
  // Long enough to push the full path over the limit, yet below the usual 255 for a single name,
  // so the file itself can exist.
  const std::string long_name(250, 'x');
  // The file can only be reached relative to an open folder: openat, utimensat, fstatat and
  // unlinkat receive just the short name, so the length of the full path does not matter to them.
  const int folder = ::open(deep.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  const int fd = ::openat(folder, long_name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const std::time_t now = std::time(nullptr);
  // The two entries are access and modification time, in that order. The entry is made old so that
  // its age is no reason to pass over it.
  const struct timespec old[2] = {{now - 40 * 86400, 0}, {now - 40 * 86400, 0}};
  ASSERT_EQ(::utimensat(folder, long_name.c_str(), old, 0), 0);
  // Directory order is not defined, so two neighbours are used, and the audio file shows that the
  // second folder is visited too.
  for (const fs::path& path : {deep / "a.log", deep / "z.log", fs::path(dir.file("audio/old.mp3"))}) {
    write_file(path, "data");
    set_mtime(path, now - 40 * 86400);
  }

  EXPECT_NO_THROW(delete_old_files(deep.string(), dir.file("audio"), static_cast<double>(now)));

  struct stat st {};
  EXPECT_EQ(::fstatat(folder, long_name.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0);  // still there
  EXPECT_FALSE(fs::exists(deep / "a.log"));
  EXPECT_FALSE(fs::exists(deep / "z.log"));
  EXPECT_FALSE(fs::exists(dir.file("audio/old.mp3")));
  const auto details = test::log_lines_after(dir.file("logs/Halvora.log"), "housekeeping.cpp", "ERROR",
                                             "Error in delete_old_files");
  // One failing entry gives exactly one error; the other files add none.
  ASSERT_EQ(details.size(), 1u);
  // The system's text for ENAMETOOLONG proves that the failure came from the path length and not
  // from some other cause.
  EXPECT_NE(details.front().find("File name too long"), std::string::npos) << details.front();
  ::unlinkat(folder, long_name.c_str(), 0);  // the folder's removal cannot reach it
  ::close(folder);
}

// ---- certificate bundle -----------------------------------------------------------------

// A certificate authority and a server certificate for localhost and 127.0.0.1 signed by it.
struct Authority {
  // Paths of PEM files, not their contents. The files live as long as the folder passed to create.
  std::string ca_cert, server_cert, server_key;

  // Makes a self-signed CA, then a key and a signing request for the server, and finally signs the
  // request with the CA. All file names start with `name`, so several authorities can share one
  // folder.
  static Authority create(const fs::path& dir, const std::string& name) {
    const std::string base = (dir / name).string();
    // -nodes leaves the keys without a passphrase, so neither openssl nor the test server has to
    // ask for one.
    const std::string ec_key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    run_or_throw("openssl req -x509 " + ec_key + " -keyout " + base + "-ca.key -out " + base +
                 "-ca.pem -days 2 -subj '/CN=" + name + " test CA'");
    run_or_throw("openssl req " + ec_key + " -keyout " + base + "-server.key -out " + base +
                 "-server.csr -subj /CN=localhost");
    // Clients compare the host in the URL with subjectAltName, so both the name and the loopback
    // address are listed. Without them a handshake could fail for a reason other than the missing
    // CA.
    write_file(base + "-ext.cnf",
               "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
               "extendedKeyUsage=serverAuth\n");
    run_or_throw("openssl x509 -req -in " + base + "-server.csr -CA " + base + "-ca.pem -CAkey " +
                 base + "-ca.key -CAcreateserial -days 2 -out " + base + "-server.pem -extfile " +
                 base + "-ext.cnf");
    // The order follows the fields of the struct, which is filled as an aggregate.
    return {base + "-ca.pem", base + "-server.pem", base + "-server.key"};
  }
};

// The HTTPS file server of the test support folder with the server certificate of `authority`.
class HttpsServer {
 public:
  HttpsServer(const Authority& authority, const std::string& directory)
      : server_(directory, FileServer::Tls{authority.server_cert, authority.server_key}) {}

  // Uses the host name, which the certificate covers. `path` has to begin with a slash because it
  // is put straight after the port.
  std::string url(const std::string& path) const {
    return "https://localhost:" + std::to_string(server_.port()) + path;
  }

 private:
  FileServer server_;
};

// Authorities are shared by the whole suite, while the bundle, the served files and the log are
// new for each test. update_cacert verifies the server with the same bundle it is meant to
// replace, so the starting bundle decides which server can be reached.
class CacertRefresh : public ::testing::Test {
 protected:
  // Runs once for the suite, because each authority takes three openssl calls.
  static void SetUpTestSuite() {
    keys_ = new TempDir("hk");
    trusted_ = new Authority(Authority::create(keys_->path(), "trusted"));
    untrusted_ = new Authority(Authority::create(keys_->path(), "untrusted"));
  }
  static void TearDownTestSuite() {
    // The authorities hold only paths, so the folder with their files is removed last.
    delete trusted_;
    delete untrusted_;
    delete keys_;
  }

  void SetUp() override {
    setup_logging_in(dir_.file("logs"), "INFO");
    fs::create_directories(dir_.file("bundle"));
    fs::create_directories(dir_.file("www"));
    // The starting bundle contains the first CA alone: a server signed by trusted_ passes
    // verification, one signed by untrusted_ does not.
    old_bundle_ = read_file(trusted_->ca_cert);
    write_file(bundle(), old_bundle_);
    // The published bundle: two certificates.
    new_bundle_ = read_file(trusted_->ca_cert) + read_file(untrusted_->ca_cert);
    write_file(dir_.file("www/cacert.pem"), new_bundle_);
    // A page delivered with success that is not PEM, like the answer of a site under maintenance.
    write_file(dir_.file("www/maintenance.html"), "<html>Back soon</html>\n");
  }

  std::string bundle() const { return dir_.file("bundle/cacert.pem"); }
  std::string local_cas() const { return dir_.file("bundle/local-ca.pem"); }
  std::string log() const { return dir_.file("logs/Halvora.log"); }

  static TempDir* keys_;
  static Authority* trusted_;
  static Authority* untrusted_;
  // The test framework builds a new fixture object for each test, so this folder is never shared
  // between tests.
  TempDir dir_{"hk"};
  std::string old_bundle_, new_bundle_;
};

// Static members need a definition outside the class. They stay null until SetUpTestSuite runs.
TempDir* CacertRefresh::keys_ = nullptr;
Authority* CacertRefresh::trusted_ = nullptr;
Authority* CacertRefresh::untrusted_ = nullptr;

TEST_F(CacertRefresh, SuccessReplacesTheBundle) {
  HttpsServer server(*trusted_, dir_.file("www"));
  update_cacert(server.url("/cacert.pem"), bundle(), local_cas());

  EXPECT_EQ(read_file(bundle()), new_bundle_);
  // The whole folder is compared: no temporary download may remain, and no local-ca.pem is created
  // when the admin has none.
  EXPECT_EQ(file_names(dir_.file("bundle")), std::vector<std::string>{"cacert.pem"});
  EXPECT_EQ(refresh_warning(log()), "");
}

TEST_F(CacertRefresh, FailureKeepsTheOldBundleAndIsLogged) {
  struct Case {
    const char* name;
    const Authority* server;  // nullptr: nothing listens
    const char* path;
    bool bundle_present;
    const char* detail;  // part of the logged details
  };
  // The cases fail at different stages: the HTTP status, the content, the certificate check, the
  // connection, and the bundle needed for verification. The detail text makes sure that each one
  // failed for its own reason.
  const Case cases[] = {
      {"not found", trusted_, "/missing.pem", true, "404"},
      {"not a bundle", trusted_, "/maintenance.html", true, "PEM"},
      {"untrusted server", untrusted_, "/cacert.pem", true, "certificate"},
      {"unreachable", nullptr, "/cacert.pem", true, "connect"},
      {"no bundle to trust", trusted_, "/cacert.pem", false, "missing"},
  };
  for (const Case& c : cases) {
    TempDir dir("hk");
    setup_logging_in(dir.file("logs"), "INFO");
    const std::string bundle = dir.file("cacert.pem");
    if (c.bundle_present) write_file(bundle, old_bundle_);

    std::unique_ptr<HttpsServer> server;
    // Stands for the unreachable case, where nothing is started on the port. The other cases
    // overwrite it with the address of a running server.
    std::string url = "https://127.0.0.1:" + std::to_string(free_port()) + c.path;
    if (c.server) {
      server = std::make_unique<HttpsServer>(*c.server, dir_.file("www"));
      url = server->url(c.path);
    }
    EXPECT_NO_THROW(update_cacert(url, bundle, dir.file("local-ca.pem"))) << c.name;

    if (c.bundle_present) {
      EXPECT_EQ(read_file(bundle), old_bundle_) << c.name;
    }
    std::vector<std::string> expected_files = {"logs"};
    // Put in front because "cacert.pem" sorts before "logs". In the case without a bundle the list
    // stays at "logs", so a failed refresh must not create one.
    if (c.bundle_present) expected_files.insert(expected_files.begin(), "cacert.pem");
    EXPECT_EQ(file_names(dir.path()), expected_files) << c.name;
    // No internet is a station's everyday state, not something for the admin to mend.
    const std::string warning = refresh_warning(dir.file("logs/Halvora.log"));
    EXPECT_NE(warning.find(c.detail), std::string::npos) << c.name << ": " << warning;
    // The pattern accepts any message: a failed refresh may warn, but no error from
    // housekeeping.cpp is allowed.
    EXPECT_EQ(test::count_log_lines(dir.file("logs/Halvora.log"), "housekeeping.cpp", "ERROR", ".*"), 0)
        << c.name;
  }
}

TEST_F(CacertRefresh, TheAdminsOwnAuthoritiesSurviveEveryRefresh) {
  // A third authority that is in neither the old nor the new public bundle, so its server can be
  // verified only through local-ca.pem.
  const Authority own = Authority::create(keys_->path(), "station");
  const std::string own_ca = read_file(own.ca_cert);
  // local-ca.pem: the station's own CA, and a damaged block that is left out.
  write_file(local_cas(), "A comment line\n" + own_ca +
                              "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n");
  // The expected tail is the marker on its own line and then the one good block. The comment line
  // and the damaged block do not reach the bundle.
  const std::string appended = std::string(LOCAL_CAS_MARKER) + "\n" + own_ca;

  // No download: the bundle in use gets the local CA.
  update_cacert("https://127.0.0.1:" + std::to_string(free_port()) + "/cacert.pem", bundle(), local_cas());
  // The local part is added even though the download failed, so a station without internet gets
  // its own CA as well.
  EXPECT_EQ(read_file(bundle()), old_bundle_ + appended);

  // A refresh replaces the public part and appends the local CA once.
  {
    HttpsServer server(*trusted_, dir_.file("www"));
    update_cacert(server.url("/cacert.pem"), bundle(), local_cas());
  }
  // The bundle already ended with the local part before this refresh. Adding to it without cutting
  // the old tail would list the CA twice.
  EXPECT_EQ(read_file(bundle()), new_bundle_ + appended);
  // public_part returns what stands before the marker, here byte for byte the published file.
  EXPECT_EQ(public_part(read_file(bundle())), new_bundle_);

  // The refreshed bundle verifies a server of the station's own CA: the next refresh from it
  // succeeds and leaves the bundle as it was.
  write_file(dir_.file("www/cacert.pem"), read_file(bundle()));
  {
    // The file served now already contains the marker and the station's CA, so this also covers a
    // download that brings a local part of its own.
    HttpsServer server(own, dir_.file("www"));
    update_cacert(server.url("/cacert.pem"), bundle(), local_cas());
  }
  // One failed download so far, the first call. A second warning would mean that the server signed
  // by the station's CA was rejected and the unchanged bundle below proved nothing.
  EXPECT_EQ(test::count_log_lines(log(), "housekeeping.cpp", "WARNING", "Unable to update cacert\\.pem: .*"), 1);
  EXPECT_EQ(read_file(bundle()), new_bundle_ + appended);
  // Both downloads that succeeded are logged, including the one that left the content the same.
  EXPECT_EQ(test::count_log_lines(log(), "housekeeping.cpp", "INFO", "Updated cacert\\.pem \\(\\d+ bytes\\)"), 2);
  // The damaged block is reported by each of the three calls, whether or not the download worked.
  EXPECT_EQ(test::count_log_lines(log(), "local_cas.cpp", "WARNING", ".*local-ca\\.pem: 1 block\\(s\\) are not .*"), 3);

  // The admin takes the file away: the next start leaves the public bundle alone.
  fs::remove(local_cas());
  update_cacert("https://127.0.0.1:" + std::to_string(free_port()) + "/cacert.pem", bundle(), local_cas());
  // The download fails here too, so the local part is removed from the bundle in use and not by a
  // fresh copy.
  EXPECT_EQ(read_file(bundle()), new_bundle_);
}

// Needs no server or authority: the contents are plain text, which shows that seeding copies the
// file without checking for PEM.
TEST(CacertSeed, CopiesTheSystemBundleOnlyWhenNoneIsPresent) {
  struct Case {
    const char* name;
    bool bundle_present;
    bool system_present;
    const char* expected_content;  // nullptr: no bundle afterwards
    // nullptr means that nothing at all may be logged.
    const char* log_text;
  };
  // A present bundle wins even when a system bundle exists, since it may hold the admin's own
  // choice. With neither file, the call only warns and leaves no empty bundle behind.
  const Case cases[] = {
      {"seeded", false, true, "system roots\n", " - INFO - housekeeping.cpp:"},
      {"present bundle kept", true, true, "own roots\n", nullptr},
      {"no system bundle", false, false, nullptr, " - WARNING - housekeeping.cpp:"},
  };
  for (const Case& c : cases) {
    TempDir dir("hk");
    setup_logging_in(dir.file("logs"), "INFO");
    const std::string bundle = dir.file("cacert.pem");
    const std::string system_bundle = dir.file("ca-certificates.crt");
    if (c.bundle_present) write_file(bundle, "own roots\n");
    if (c.system_present) write_file(system_bundle, "system roots\n");

    ensure_cacert_present(bundle, system_bundle);

    if (c.expected_content) {
      EXPECT_EQ(read_file(bundle), c.expected_content) << c.name;
    } else {
      EXPECT_FALSE(fs::exists(bundle)) << c.name;
    }
    const std::string log = read_file(dir.file("logs/Halvora.log"));
    if (c.log_text) {
      EXPECT_NE(log.find(c.log_text), std::string::npos) << c.name << "\n" << log;
      EXPECT_NE(log.find("cacert.pem"), std::string::npos) << c.name << "\n" << log;
    } else {
      // The entire log is compared, so keeping a present bundle has to be silent.
      EXPECT_EQ(log, "") << c.name;
    }
  }
}

}  // namespace
}  // namespace halvora
