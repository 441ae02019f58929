// The log file: line format, re-initialisation, levels of the web loggers, daily rotation with
// pruning, and several processes writing one file.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/daily_rotating_file_sink.hpp"
#include "core/logging.hpp"
#include "support/test_files.hpp"

namespace halvora {
namespace {

namespace fs = std::filesystem;

using test::file_names;
using test::read_file;
using test::read_lines;
using test::set_mtime;
using test::TempDir;
using test::write_file;

// Noon of the local day `days_ago` days before today.
std::time_t local_noon_days_ago(int days_ago) {
  // mktime() normalises a day of zero or less, so one day before 1 March becomes the last day of
  // February. With tm_isdst at -1 it works out daylight saving for the target date itself, and
  // noon keeps a shift of an hour from reaching another day.
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  tm.tm_mday -= days_ago;
  tm.tm_hour = 12;
  tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

std::string local_day(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  // The date takes ten characters and the terminating null, so 16 bytes are enough. The format has
  // to match the suffix of the rotated files, because the tests build their names from it.
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
  return text;
}

TEST(LogFile, WarningLineHasDateLoggerLevelSourceAndMessage) {
  TempDir dir("log");
  setup_logging_in(dir.path().string(), "INFO");
  // Must leave no trace at level INFO; the check for exactly one line below depends on it.
  HLV_DEBUG("below the level");
  HLV_WARNING("FFMPEG NOT FOUND");

  // The file is read while the logger is still open and without a flush, so a line has to reach
  // the file as soon as it is logged.
  const auto lines = read_lines(dir.file("Halvora.log"));
  ASSERT_EQ(lines.size(), 1u) << read_file(dir.file("Halvora.log"));
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d - Halvora - WARNING - )"
                           R"(log_file_test\.cpp:\d+ - FFMPEG NOT FOUND$)")))
      << lines[0];
}

TEST(LogFile, ExceptionDetailsFollowOnTheNextLine) {
  TempDir dir("log");
  setup_logging_in(dir.path().string(), "INFO");
  try {
    throw std::runtime_error("disk on fire");
  } catch (...) {
    // The macro is not handed the exception, so it has to be used inside a handler, where the
    // current exception can still be queried.
    HLV_EXCEPTION("Error in archive_recording");
  }

  const auto lines = read_lines(dir.file("Halvora.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_search(lines[0], std::regex(" - ERROR - log_file_test\\.cpp:\\d+ - "
                                                     "Error in archive_recording$")))
      << lines[0];
  // The second line carries only type and text, without date, level or source, so a reader that
  // parses line by line must expect lines with no prefix.
  EXPECT_EQ(lines[1], "std::runtime_error: disk on fire");
}

TEST(LogFile, ReinitialisingDoesNotDuplicateLines) {
  TempDir dir("log");
  // A sink left over from an earlier setup would write each message again, giving a count of up to
  // three. The two web loggers write to the same file and are checked as well.
  for (int i = 0; i < 3; ++i) setup_logging_in(dir.path().string(), "DEBUG");
  HLV_INFO("program line");
  HLV_LOG_AT(web_request_logger(), spdlog::level::info, "request line");
  HLV_LOG_AT(web_app_logger(), spdlog::level::warn, "application line");

  const std::string log = read_file(dir.file("Halvora.log"));
  for (const char* message : {"program line", "request line", "application line"}) {
    size_t count = 0;
    for (size_t at = log.find(message); at != std::string::npos; at = log.find(message, at + 1)) {
      ++count;
    }
    EXPECT_EQ(count, 1u) << message << "\n" << log;
  }
}

TEST(LogFile, WebLoggersAreOneLevelStricter) {
  struct Case {
    const char* level;
    spdlog::level::level_enum web_line;
    bool written;
  };
  // With INFO a web line needs at least warn, with WARNING at least err, with ERROR critical.
  // "debug" lets info through, and CRITICAL stays at critical because no stricter level would
  // still write anything.
  const Case cases[] = {
      {"INFO", spdlog::level::info, false},       {"debug", spdlog::level::info, true},
      {"INFO", spdlog::level::warn, true},        {"WARNING", spdlog::level::warn, false},
      {"WARNING", spdlog::level::err, true},      {"ERROR", spdlog::level::err, false},
      {"ERROR", spdlog::level::critical, true},   {"CRITICAL", spdlog::level::critical, true},
  };
  for (const Case& c : cases) {
    TempDir dir("log");
    setup_logging_in(dir.path().string(), c.level);
    HLV_LOG_AT(web_request_logger(), c.web_line, "GET /api/status");
    HLV_LOG_AT(web_app_logger(), c.web_line, "application note");
    const std::string log = read_file(dir.file("Halvora.log"));
    // The separators on both sides make the search hit the logger field of a line and not a
    // message that happens to contain the name.
    const std::string request_name = " - " + web_request_logger().name() + " - ";
    const std::string app_name = " - " + web_app_logger().name() + " - ";
    EXPECT_EQ(log.find(request_name) != std::string::npos, c.written)
        << c.level << " / " << spdlog::level::to_string_view(c.web_line).data() << "\n" << log;
    EXPECT_EQ(log.find(app_name) != std::string::npos, c.written)
        << c.level << " / " << spdlog::level::to_string_view(c.web_line).data() << "\n" << log;
  }
}

TEST(LogRotation, FileFromAnEarlierDayIsMovedToItsDatedName) {
  const std::string yesterday = local_day(local_noon_days_ago(1));
  struct Case {
    const char* name;
    int last_written_days_ago;
    std::string current;                    // content of Halvora.log before the new line
    std::optional<std::string> rotated;     // Halvora.log.<yesterday> before the new line
    std::optional<std::string> rotated_after;
    const char* current_after_prefix;       // what the new Halvora.log begins with
  };
  // The four rows cover a plain move, appending to a dated file that already exists so its earlier
  // content survives, no rotation on the same day, and an empty file that leaves no dated file
  // behind.
  const Case cases[] = {
      {"yesterday", 1, "old line\n", std::nullopt, "old line\n", ""},
      {"dated name taken", 1, "old line\n", "earlier line\n", "earlier line\nold line\n", ""},
      {"today", 0, "old line\n", std::nullopt, std::nullopt, "old line\n"},
      {"empty", 1, "", std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    TempDir dir("log");
    const std::string log = dir.file("Halvora.log");
    const std::string dated = dir.file("Halvora.log." + yesterday);
    write_file(log, c.current);
    // The modification time is what dates the existing content. It has to be set after
    // write_file(), which would reset it to now, and before the setup and the first line, which
    // may rotate.
    set_mtime(log, local_noon_days_ago(c.last_written_days_ago));
    if (c.rotated) write_file(dated, *c.rotated);

    setup_logging_in(dir.path().string(), "INFO");
    HLV_INFO("fresh line");

    if (c.rotated_after) {
      EXPECT_EQ(read_file(dated), *c.rotated_after) << c.name;
    } else {
      EXPECT_FALSE(fs::exists(dated)) << c.name;
    }
    const std::string current = read_file(log);
    // rfind() with position 0 looks only at the start, so this asks whether the file begins with
    // the prefix.
    EXPECT_EQ(current.rfind(c.current_after_prefix, 0), 0u) << c.name << "\n" << current;
    const auto lines = read_lines(log);
    ASSERT_FALSE(lines.empty()) << c.name;
    EXPECT_TRUE(lines.back().ends_with(" - fresh line")) << c.name << "\n" << current;
  }
}

TEST(LogRotation, KeepsTheThirtyNewestRotatedFiles) {
  TempDir dir("log");
  std::vector<std::string> old_days;
  for (int day = 1; day <= 31; ++day) {
    // The day is padded to two digits, as in the names that rotation itself produces.
    old_days.push_back((day < 10 ? "2020-01-0" : "2020-01-") + std::to_string(day));
    // These files are all written just now, so their age can be told only from the date in the
    // name, not from the modification time.
    write_file(dir.file("Halvora.log." + old_days.back()), "line\n");
  }
  // Names that only look alike are not rotations and stay.
  for (const char* other : {"Halvora.log.2019-12-31.bak", "Halvora.log.notes", "log_1.txt"}) {
    write_file(dir.file(other), "x\n");
  }
  write_file(dir.file("Halvora.log"), "old line\n");
  const std::time_t yesterday = local_noon_days_ago(1);
  set_mtime(dir.file("Halvora.log"), yesterday);

  setup_logging_in(dir.path().string(), "INFO");
  HLV_INFO("fresh line");

  // 31 old ones plus yesterday's: the two oldest go.
  std::vector<std::string> expected = {"Halvora.lock", "Halvora.log",
                                       "Halvora.log." + local_day(yesterday),
                                       "Halvora.log.2019-12-31.bak", "Halvora.log.notes",
                                       "log_1.txt"};
  // Index 2 skips 2020-01-01 and 2020-01-02: 32 rotated files less two leaves the thirty that are
  // kept.
  for (size_t i = 2; i < old_days.size(); ++i) expected.push_back("Halvora.log." + old_days[i]);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(file_names(dir.path()), expected);
}

// Child processes, killed and reaped on every path out of the test.
class Children {
 public:
  ~Children() {
    for (pid_t pid : pids_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  void add(pid_t pid) { pids_.push_back(pid); }
  // Waits for all; true when every child exited with status 0.
  bool wait_all() {
    bool ok = true;
    for (pid_t pid : pids_) {
      int status = 0;
      // waitpid() comes first and ok last, so the short circuit never skips reaping a child after
      // an earlier one has failed.
      ok = ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
    }
    // Reaped process ids may be reused by the system, so they are forgotten here before the
    // destructor could send them a signal.
    pids_.clear();
    return ok;
  }

 private:
  std::vector<pid_t> pids_;
};

bool read_byte(int fd, int timeout_ms) {
  // Returns false on a timeout, on a poll error and at end of file, where read() yields 0, so a
  // caller cannot wait forever for a process that has died.
  struct pollfd p = {fd, POLLIN, 0};
  char byte;
  return ::poll(&p, 1, timeout_ms) == 1 && ::read(fd, &byte, 1) == 1;
}

bool write_byte(int fd) {
  const char byte = 'x';
  return ::write(fd, &byte, 1) == 1;
}

constexpr int LINES_PER_PHASE = 300;
// Makes each line about 1.5 kB long, so that a write torn or mixed with the other process shows up
// when the line is compared with this text.
const std::string PADDING(1500, 'p');

// A writer process: phase 1, report, wait; phase 2, report, wait; phase 3; exit.
[[noreturn]] void run_writer(int id, const std::string& log_path, int report_fd, int resume_fd) {
  int status = 1;
  try {
    // Created after the fork, so each process has a sink of its own and the two coordinate only
    // through the file system.
    auto sink = std::make_shared<DailyRotatingFileSink>(log_path, 30);
    spdlog::logger logger("writer", sink);
    // Only the message is written, which lets the test parse a line from its first character.
    logger.set_pattern("%v");
    for (int phase = 0; phase < 3; ++phase) {
      // The numbers run on across phases, 0 to 299, 300 to 599 and 600 to 899, so one sequence per
      // writer shows any loss.
      for (int i = phase * LINES_PER_PHASE; i < (phase + 1) * LINES_PER_PHASE; ++i) {
        logger.info("writer {} line {} {}", id, i, PADDING);
      }
      // After the last phase there is nothing to wait for. A broken pipe or a wait of over 60
      // seconds ends the process with status 2, which wait_all() reports as failure.
      if (phase < 2 && !(write_byte(report_fd) && read_byte(resume_fd, 60000))) ::_exit(2);
    }
    status = 0;
  } catch (...) {
  }
  ::_exit(status);
}

TEST(LogRotation, TwoProcessesLoseAndInterleaveNoLineAcrossARotation) {
  TempDir dir("log");
  const std::string log = dir.file("Halvora.log");
  constexpr int WRITERS = 2;
  // One report pipe is enough because only the number of bytes counts. Resuming needs a pipe per
  // writer, or one process could take both bytes.
  int report[2], resume[WRITERS][2];
  ASSERT_EQ(::pipe(report), 0);
  Children children;
  for (int id = 0; id < WRITERS; ++id) {
    ASSERT_EQ(::pipe(resume[id]), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // run_writer() leaves through _exit(), so the child never runs the destructors of its copies
    // of dir and children, which would otherwise delete the folder or kill the writer forked
    // before it.
    if (pid == 0) run_writer(id, log, report[1], resume[id][0]);
    children.add(pid);
  }
  // An ASSERT inside a lambda returns only from the lambda, so every call is followed by a check
  // of HasFatalFailure().
  auto await_reports = [&] {
    for (int i = 0; i < WRITERS; ++i) ASSERT_TRUE(read_byte(report[0], 60000));
  };
  auto resume_all = [&] {
    for (int id = 0; id < WRITERS; ++id) ASSERT_TRUE(write_byte(resume[id][1]));
  };

  await_reports();  // phase 1 written
  if (HasFatalFailure()) return;
  resume_all();
  if (HasFatalFailure()) return;
  // While phase 2 is being written, date the file back to yesterday, as midnight would; the
  // lock keeps a writer from touching the file in between.
  const std::time_t yesterday = local_noon_days_ago(1);
  {
    // Opened without O_CREAT, since the writers have created the lock file by now. The descriptor
    // is newer than the forks, so closing it really releases the lock.
    int lock = ::open(DailyRotatingFileSink::lock_path_for(log).c_str(), O_RDWR);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    // The next writer to take the lock finds a file dated yesterday and rotates it, while the
    // other must notice that the file it has open was moved.
    set_mtime(log, yesterday);
    ::close(lock);
  }
  await_reports();  // phase 2 written
  if (HasFatalFailure()) return;
  resume_all();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(children.wait_all());

  // Per writer, the line numbers found in each file, in file order.
  auto numbers_in = [&](const std::string& path) {
    std::map<int, std::vector<int>> numbers;
    for (const std::string& line : read_lines(path)) {
      int id = -1, number = -1, used = 0;
      // %n stores the offset where the padding begins but is not counted in the result, hence 2.
      // The offset is used only after both numbers were read.
      const bool whole = std::sscanf(line.c_str(), "writer %d line %d %n", &id, &number, &used) == 2 &&
                         line.substr(static_cast<size_t>(used)) == PADDING;
      EXPECT_TRUE(whole) << line.substr(0, 80);
      if (whole) numbers[id].push_back(number);
    }
    return numbers;
  };
  auto rotated = numbers_in(dir.file("Halvora.log." + local_day(yesterday)));
  auto current = numbers_in(log);
  for (int id = 0; id < WRITERS; ++id) {
    // Each writer's lines, rotated file first, are exactly 0, 1, 2, ... with none missing.
    std::vector<int> all = rotated[id];
    all.insert(all.end(), current[id].begin(), current[id].end());
    std::vector<int> expected(3 * LINES_PER_PHASE);
    for (int i = 0; i < 3 * LINES_PER_PHASE; ++i) expected[i] = i;
    EXPECT_EQ(all, expected) << "writer " << id;
    // Phase 1 was written before the rotation, phase 3 after it.
    EXPECT_GE(rotated[id].size(), static_cast<size_t>(LINES_PER_PHASE)) << "writer " << id;
    // Lines of phase 2 may lie in either file, depending on when the date was changed, so the
    // sizes are only lower bounds.
    EXPECT_GE(current[id].size(), static_cast<size_t>(LINES_PER_PHASE)) << "writer " << id;
  }
}

}  // namespace
}  // namespace halvora
