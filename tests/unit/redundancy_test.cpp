// Primary and backup coordination: the redundancy file, the tone tracking lines and their
// pruning, the backup's duplicate search and delayed check on a shared folder, the heartbeat
// file's passes with their e-mails, and the start-up reading and clearing.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "redundancy/duplicate_check.hpp"
#include "redundancy/peer_watch.hpp"
#include "redundancy/redundancy_config.hpp"
#include "redundancy/redundancy_hooks.hpp"
#include "redundancy/tracking_file.hpp"
#include "support/log_capture.hpp"
#include "support/test_files.hpp"

namespace halvora {
namespace {

// Binary mode keeps "\r\n" and a missing last line break as they stand in the file. A file that
// can't be opened gives an empty string, the same as an empty file.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces whatever the file held. The stream is a temporary, so the file is flushed and closed
// before the next statement reads it.
void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

RedundancyConfig parse(const std::string& text) { return parse_redundancy_config(IniDocument::parse(text)); }

TEST(RedundancyFile, ReadsTheFirstSectionWithDefaultsAndCaseInsensitiveNames) {
  // The second section says "local"; if it were read too, uses_file_server() below would be false.
  // The keys are written in mixed case on purpose, to match regardless of it.
  const RedundancyConfig backup = parse(
      "[anything]\nFILE_ACCESS = ftp\nTone_Tracking_File = tones.txt\nredundant_delay = 20\n"
      "ftp_server = files.example.org\nftp_username = hlv\nftp_password = pa55 word\n"
      "HLV_tracking_file = instances.txt\nredundant_admin_email = a@example.org, b@example.org\n"
      "[second]\nfile_access = local\n");
  EXPECT_TRUE(backup.redundant);
  EXPECT_TRUE(backup.uses_file_server());
  EXPECT_FALSE(backup.uses_sftp());
  EXPECT_EQ(backup.tone_tracking_file, "tones.txt");
  EXPECT_EQ(backup.redundant_delay, 20);
  // The text sets neither the down time, the alias nor the port, so these are defaults. The alias
  // default is built from the delay: 20 gives "HLV delay of 20 seconds".
  EXPECT_EQ(backup.redundant_down_alert_time, 300);
  EXPECT_EQ(backup.redundant_instance_alias, "HLV delay of 20 seconds");
  EXPECT_EQ(backup.ftp_port, 21);
  EXPECT_EQ(backup.ftp_password, "pa55 word");
  EXPECT_EQ(backup.HLV_tracking_file, "instances.txt");
  EXPECT_EQ(backup.redundant_admin_email, "a@example.org, b@example.org");

  // A shared folder needs none of the file-server keys.
  const RedundancyConfig primary = parse(
      "[r]\nfile_access = local\ntone_tracking_file = /srv/shared/tones.txt\nredundant_delay = 0\n"
      "redundant_down_alert_time = 12.5\nredundant_instance_alias = Station 4 HQ\nftp_port = 22\n");
  EXPECT_TRUE(primary.uses_local_file());
  EXPECT_FALSE(primary.uses_file_server());
  EXPECT_EQ(primary.redundant_delay, 0);
  // The down time may have a fraction, unlike redundant_delay, for which the next test expects 2.5
  // to be refused.
  EXPECT_EQ(primary.redundant_down_alert_time, 12.5);
  EXPECT_EQ(primary.redundant_instance_alias, "Station 4 HQ");
  EXPECT_EQ(primary.ftp_port, 21);  // not read for "local"

  // Another access value is read (and then uses no tracking file).
  EXPECT_TRUE(parse("[r]\nfile_access = FTP\ntone_tracking_file = t\nredundant_delay = 5\n").redundant);
}

TEST(RedundancyFile, RefusesFilesTheInstanceCannotRunWith) {
  const std::string local = "[r]\nfile_access = local\ntone_tracking_file = t.txt\n";
  // Lacks both the password and the admin address. Each ftp case below adds what it needs, so that
  // only the fault it is named after is left to cause the refusal.
  const std::string ftp = "[r]\nfile_access = ftp\ntone_tracking_file = t.txt\nredundant_delay = 5\n"
                          "ftp_server = h\nftp_username = u\nhlv_tracking_file = i.txt\n";
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"no section", ""},
      {"no delay", local},
      {"a delay that is not a number", local + "redundant_delay = soon\n"},
      {"a fractional delay", local + "redundant_delay = 2.5\n"},
      {"a negative delay", local + "redundant_delay = -3\n"},
      {"no tracking file", "[r]\nfile_access = local\nredundant_delay = 0\n"},
      {"a down time of zero", local + "redundant_delay = 0\nredundant_down_alert_time = 0\n"},
      {"ftp without the admin address", ftp + "ftp_password = p\n"},
      {"ftp with a port out of range", ftp + "ftp_password = p\nredundant_admin_email = a@b\nftp_port = 70000\n"},
      {"a lone % in the password", ftp + "redundant_admin_email = a@b\nftp_password = 100%\n"},
  };
  // Any standard exception counts as a refusal; the type is left open because the faults differ in
  // kind, from a missing key to a bad number.
  for (const auto& c : cases) EXPECT_THROW(parse(c.text), std::exception) << c.name;
}

TEST(ToneTrackingFile, KeepsOnlyDetectionLinesOfTheLastTwoHours) {
  // Two hours are 7200 s, so the cutoff is 1799992800. Station 4 lies exactly on it and is
  // dropped: a line must be younger than the limit to stay.
  const double now = 1'800'000'000.0;
  const std::vector<std::string> lines = {
      "Station 1\t1799989200.0\n",  // 3 hours old
      "Station 2\t1799996400.5\n",  // 1 hour old
      "no tab at all\n",
      "Station 3\tlater\n",
      "Station 4\t1799992800.0\r\n",  // exactly 2 hours old
      "Station 5\t1800000030.0",      // from a clock a little ahead, without a line break
  };
  // Lines without a tab or with an unreadable time are dropped without an error. Station 5 gains
  // the line break it lacked, so that a line appended later can't run into it.
  EXPECT_EQ(recent_tracking_lines(lines, now, 2 * 3600),
            (std::vector<std::string>{"Station 2\t1799996400.5\n", "Station 5\t1800000030.0\n"}));
}

TEST(ToneTrackingFile, LocalFileGetsOneLinePerDetection) {
  test::TempDir dir("tracking");
  RedundancyConfig config;
  config.redundant = true;
  config.file_access = "local";
  const std::string path = dir.file("tones.txt");
  EXPECT_TRUE(update_tracking_file(config, path, "Station 1", 1765836000.25));
  // A tab separates name and time and a line break ends the entry, so either one inside a name
  // would split it. Both become spaces, which keeps this detection on one readable line.
  EXPECT_TRUE(update_tracking_file(config, path, "Bad\tname\nwith breaks", 1765836001.0));
  EXPECT_EQ(read_text(path), "Station 1\t1765836000.25\nBad name with breaks\t1765836001.0\n");
  EXPECT_EQ(read_local_tracking_file(path).size(), 2u);

  clear_local_tracking_file(path);
  EXPECT_EQ(read_text(path), "");

  test::LogCapture log;
  // An access value that names no known way to reach the file gives false and a log line, not an
  // exception, so a detection is not stopped by it.
  config.file_access = "nfs";
  EXPECT_FALSE(update_tracking_file(config, path, "Station 1", 1.0));
  EXPECT_TRUE(log.has_prefix("Could not update tracking file " + path + ": file_access \"nfs\""));
  // A separate configuration, because config now holds "nfs" and would fail before the path
  // mattered. Here the folder itself is missing, and the update does not create it.
  RedundancyConfig local;
  local.redundant = true;
  local.file_access = "local";
  EXPECT_FALSE(update_tracking_file(local, dir.file("missing/tones.txt"), "S", 1.0));
}

TEST(ToneTrackingFile, QueuedDetectionsAreWrittenInTheirOrder) {
  test::TempDir dir("tracking-queue");
  RedundancyConfig config;
  config.redundant = true;
  config.file_access = "local";
  config.tone_tracking_file = dir.file("tones.txt");
  // queue_tracking_update() takes no configuration or path, so the shared configuration has to be
  // in place before the first detection is queued.
  set_redundancy_config(config);
  std::string expected;
  for (int n = 0; n < 30; ++n) {
    queue_tracking_update("Station " + std::to_string(n), 1765836000.0 + n);
    // The number is formatted as an integer with ".0" added, because std::to_string() of a double
    // would give six decimals and not match the file.
    expected += "Station " + std::to_string(n) + "\t" + std::to_string(1765836000 + n) + ".0\n";
  }
  // The queued lines may reach the file after the calls have returned, so this polls for at most
  // 200 times 10 ms, about 2 s, and stops as soon as the text matches.
  for (int wait = 0; wait < 200 && read_text(config.tone_tracking_file) != expected; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(read_text(config.tone_tracking_file), expected);
  // The configuration is shared by the whole process. Left set, it would keep redundancy on for
  // later tests, with a path into this test's temporary folder.
  set_redundancy_config(RedundancyConfig{});
}

TEST(DuplicateSearch, FindsTheSameDescriptionWithinAMinute) {
  const double t = 1765836000.0;
  // The whole description must match, case included: "Station 10" and "station 1" are not "Station
  // 1". With two matches the first in file order wins, not the nearest, so 10 s away is chosen
  // over 1 s away.
  const struct {
    const char* name;
    std::vector<std::string> lines;
    std::optional<double> found;
  } cases[] = {
      {"the primary 3 s earlier", {"Station 2\t1765835999.0\n", "Station 1\t1765835997.0\n"}, t - 3},
      {"the primary 59 s later", {"Station 1\t1765836059.0\r\n"}, t + 59},
      {"75 s away", {"Station 1\t1765835925.0\n"}, std::nullopt},
      {"another description", {"Station 10\t1765836000.0\n", "station 1\t1765836000.0\n"}, std::nullopt},
      {"the first of two", {"Station 1\t1765836010.0\n", "Station 1\t1765836001.0\n"}, t + 10},
      {"lines without a tab", {"Station 1 1765836000.0\n", "\n"}, std::nullopt},
      {"a bad line of another tone set", {"Station 9\tnever\n", "Station 1\t1765836000.5\n"}, t + 0.5},
  };
  for (const auto& c : cases) {
    const auto found = find_duplicate(c.lines, "Station 1", t);
    // ASSERT ends the test on a mismatch, so inside the if below c.found is known to hold a value
    // and may be dereferenced.
    ASSERT_EQ(found.has_value(), c.found.has_value()) << c.name;
    if (found) {
      EXPECT_EQ(found->time, *c.found) << c.name;
      EXPECT_EQ(found->description, "Station 1") << c.name;
    }
  }
  // A bad time matters only on a line with the wanted description; the table's "Station 9\tnever"
  // is passed over. The delayed check has to turn this exception into "no duplicate".
  EXPECT_THROW(find_duplicate({"Station 1\tsoon\n"}, "Station 1", t), std::invalid_argument);
}

TEST(DelayedCheck, AbortsOnlyOnAFoundDuplicateAndNeverOnDoubt) {
  test::TempDir dir("check");
  RedundancyConfig config;
  config.redundant = true;
  config.file_access = "local";
  config.redundant_delay = 20;
  config.tone_tracking_file = dir.file("tones.txt");
  const double t = 1765836000.0;
  std::vector<double> waits;
  // Stands in for the real sleep: it notes the seconds asked for and returns at once, so the 20 s
  // delay costs the test no time.
  const RedundancyWait wait = [&](double seconds) { waits.push_back(seconds); };

  // The primary's line is written while the backup waits.
  const RedundancyWait primary_writes = [&](double seconds) {
    waits.push_back(seconds);
    // The file does not exist until this runs, so a check that read it before waiting would find
    // nothing. The time is 3 s before t, inside the one-minute window.
    write_text(config.tone_tracking_file, "Station 1\t1765835997.0\n");
  };
  {
    test::LogCapture log;
    EXPECT_TRUE(redundant_delayed_check(config, "Station 1", t, primary_writes));
    EXPECT_TRUE(log.has("Checking for redundant tone detection: waiting 20 seconds to check " +
                        config.tone_tracking_file));
    EXPECT_TRUE(log.has("Checking local " + config.tone_tracking_file + " for duplicate of Station 1"));
    EXPECT_TRUE(log.has("Found duplicate tone detection: Station 1 at 1765835997.0"));
    EXPECT_TRUE(log.has("Duplicate tone detected - requesting recording abort for Station 1"));
  }
  // One wait, of exactly the configured delay. This has to be checked before the loop below, whose
  // calls add to the same vector.
  EXPECT_EQ(waits, std::vector<double>{20});

  // In each of these cases the answer must be false, so that the backup keeps recording: a doubled
  // recording is better than none. The last case holds a real duplicate line, so only its access
  // value can cause the false.
  const struct {
    const char* name;
    std::string content;  // empty: no file
    std::string file_access;
  } doubts[] = {
      {"no file", "", "local"},
      {"a malformed line", "Station 1\t17658-35997\n", "local"},
      {"an unknown access", "Station 1\t1765835997.0\n", "smb"},
  };
  for (const auto& d : doubts) {
    // The first round still finds the file written by primary_writes, and later rounds may find
    // the one before. Removing a file that isn't there is no error.
    std::filesystem::remove(config.tone_tracking_file);
    if (!d.content.empty()) write_text(config.tone_tracking_file, d.content);
    RedundancyConfig c = config;
    c.file_access = d.file_access;
    test::LogCapture log;
    EXPECT_FALSE(redundant_delayed_check(c, "Station 1", t, wait)) << d.name;
    EXPECT_TRUE(log.has_prefix("Could not check for redundant tone detection: ")) << d.name;
  }
}

// Fixes the down time at 300 s for the tests below. Each call works only on the lines it is given,
// so a test plays several instances by handing one pass's lines to the next.
PeerWatchPass pass(const std::vector<std::string>& lines, const std::string& alias, double now) {
  return next_instance_lines(lines, alias, now, 300);
}

TEST(PeerWatch, ReportsASilentPeerOnceAndItsReturn) {
  const double t = 1765836000.0;
  // The backup finds the primary's line 301 s old: one down e-mail, the line marked.
  const PeerWatchPass first = pass({"Primary\t1765835699.0\n", "Backup\t1765835900.0\n"}, "Backup", t);
  ASSERT_EQ(first.mails.size(), 1u);
  EXPECT_TRUE(first.mails[0].down);
  EXPECT_EQ(first.mails[0].subject, "Primary Halvora down ");
  // 301 s is just over the limit of 300 and gives 301 / 60 = 5 whole minutes.
  EXPECT_EQ(first.mails[0].body, "Halvora instance Primary has not been heard from for 5 minutes");
  // The third field, "1", records that the peer was reported. Its time stays as it was, while the
  // backup's own line takes the time of this pass.
  EXPECT_EQ(first.lines, (std::vector<std::string>{"Primary\t1765835699.0\t1\n", "Backup\t1765836000.0\n"}));

  // Later passes send nothing more.
  const PeerWatchPass second = pass(first.lines, "Backup", t + 100);
  // The primary is now 401 s silent, still over the limit; only the mark on its line holds back a
  // second e-mail.
  EXPECT_TRUE(second.mails.empty());
  EXPECT_EQ(second.lines[0], "Primary\t1765835699.0\t1\n");

  // The primary's next pass finds its own line marked: the back-up e-mail, the mark gone.
  const PeerWatchPass back = pass(second.lines, "Primary", t + 200);
  ASSERT_EQ(back.mails.size(), 1u);
  EXPECT_FALSE(back.mails[0].down);
  EXPECT_EQ(back.mails[0].subject, "Primary Halvora back up ");
  EXPECT_EQ(back.mails[0].body, "Halvora instance Primary is back online.");
  // The backup's line is 100 s old at this point, so the primary keeps it unchanged and reports
  // nothing about it.
  EXPECT_EQ(back.lines, (std::vector<std::string>{"Primary\t1765836200.0\n", "Backup\t1765836100.0\n"}));
}

TEST(PeerWatch, EdgeCasesOfTheHeartbeatFile) {
  const double t = 1765836000.0;
  // An empty (or unreadable) file: this instance's line alone.
  EXPECT_EQ(pass({}, "HLV delay of 20 seconds", t).lines,
            std::vector<std::string>{"HLV delay of 20 seconds\t1765836000.0\n"});
  // Two instances with the same alias share one line and never report each other.
  const PeerWatchPass same = pass({"Twin\t1765830000.0\n", "Twin\t1765830000.0\t1\n"}, "Twin", t);
  // Both lines are 6000 s old, yet no down e-mail is sent, since a line with this instance's own
  // alias is never judged as a peer. The two are replaced by one fresh line.
  EXPECT_EQ(same.lines, std::vector<std::string>{"Twin\t1765836000.0\n"});
  ASSERT_EQ(same.mails.size(), 1u);  // its marked copy: this alias was reported down
  EXPECT_FALSE(same.mails[0].down);
  // A last line without a line break, a line without a tab, a mark that is not a number, and
  // whole minutes truncated.
  const PeerWatchPass mixed = pass({"junk\n", "Old\t1765835341.0\tx\n", "Fresh\t1765835990.0"}, "Me", t);
  // The line without a tab is dropped. The mark "x" counts as no mark, so Old, 659 s silent, is
  // reported and marked "1"; 659 / 60 is cut to 10 minutes.
  EXPECT_EQ(mixed.lines, (std::vector<std::string>{"Old\t1765835341.0\t1\n", "Fresh\t1765835990.0\n",
                                                   "Me\t1765836000.0\n"}));
  ASSERT_EQ(mixed.mails.size(), 1u);
  EXPECT_EQ(mixed.mails[0].body, "Halvora instance Old has not been heard from for 10 minutes");
  // A time that is not a number ends the pass before anything is written.
  EXPECT_THROW(pass({"Primary\tyesterday\n"}, "Backup", t), std::invalid_argument);
}

TEST(PeerWatch, ADamagedPeerLineStillGivesOneLineMails) {
  const double t = 1765836000.0;
  // A name with a line break and a time so far back that its minutes fit no integer.
  const PeerWatchPass damaged = pass({"Pri\rma\x0cry\t-1e300\n"}, "Backup", t);
  ASSERT_EQ(damaged.mails.size(), 1u);
  // The carriage return becomes a space, because a line break in a subject would end that header
  // line. The form feed breaks no line and stays.
  EXPECT_EQ(damaged.mails[0].subject, "Pri ma\x0cry Halvora down ");
  // The silence comes to more than 1e298 minutes. Converting such a double to an integer is
  // undefined in C++, so the count has to be held at the largest long long.
  EXPECT_EQ(damaged.mails[0].body,
            "Halvora instance Pri ma\x0cry has not been heard from for " + std::to_string(LLONG_MAX) + " minutes");
  EXPECT_EQ(damaged.lines[0], "Pri\rma\x0cry\t-1e300\t1\n");  // the line itself as it was, marked
}

TEST(RedundancyStartUp, ReadsTheFileAndClearsTheSharedTrackingFile) {
  test::TempDir dir("redundancy-start");
  // load_redundancy() takes no path and the names used here are relative, so the test must run
  // inside its own folder. Declared after dir, this object is destroyed before it.
  test::WorkingDirectory in(dir.path());
  {
    test::LogCapture log;
    load_redundancy();
    // Having no redundancy file is the normal case of a single instance: redundancy is off and
    // nothing is logged.
    EXPECT_FALSE(redundancy_config().redundant);
    EXPECT_TRUE(log.lines().empty());
  }
  write_text("tones.txt", "Station 1\t1765836000.0\n");
  write_text(REDUNDANCY_FILE, "[r]\nfile_access = local\ntone_tracking_file = tones.txt\nredundant_delay = 4\n");
  {
    test::LogCapture log;
    load_redundancy();
    EXPECT_TRUE(redundancy_config().redundant);
    EXPECT_EQ(redundancy_config().redundant_delay, 4);
    EXPECT_TRUE(log.has("successfully cleared tones.txt"));
    // Detections from before the start are gone, so the old Station 1 line can't be taken for a
    // duplicate later.
    EXPECT_EQ(read_text("tones.txt"), "");
  }
  write_text(REDUNDANCY_FILE, "[r]\nfile_access = local\ntone_tracking_file = tones.txt\n");
  {
    test::LogCapture log;
    load_redundancy();
    // The file now lacks its delay and is refused. The settings of the earlier successful load
    // must not survive: the delay is back to 0, not still 4.
    EXPECT_FALSE(redundancy_config().redundant);
    EXPECT_EQ(redundancy_config().redundant_delay, 0);
    EXPECT_TRUE(log.has_prefix("Error in redundant config processing"));
  }
  // The tracking file's folder is missing: logged, and redundancy stays on.
  write_text(REDUNDANCY_FILE, "[r]\nfile_access = local\ntone_tracking_file = gone/tones.txt\nredundant_delay = 0\n");
  {
    test::LogCapture log;
    load_redundancy();
    EXPECT_TRUE(redundancy_config().redundant);
    EXPECT_TRUE(log.has_prefix("Could not clear gone/tones.txt"));
  }
  // Puts the shared configuration back to its default, as redundancy is still on after the last
  // load.
  set_redundancy_config(RedundancyConfig{});
}

}  // namespace
}  // namespace halvora
