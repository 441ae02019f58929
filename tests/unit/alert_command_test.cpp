// Template tags and the operator commands run through the shell: tag values reach the command
// as plain text (without ` $ \ and "), even one that hands them on to a further shell, and no
// finished command stays behind as a zombie.
#include <gtest/gtest.h>
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "alerts/alert_command.hpp"
#include "alerts/template_tags.hpp"
#include "recognition/tone_file.hpp"
#include "support/log_capture.hpp"
#include "support/test_files.hpp"

namespace fs = std::filesystem;
using namespace halvora;
using namespace std::chrono_literals;

namespace {

using test::local_time;
// The time is built as local time, so the expected text "14:07:03 on 03/09/25" holds in whatever
// time zone the tests run.
const double T0 = local_time(2025, 3, 9, 14, 7, 3);

// Waits up to 10 s for a file that a command writes (it renames it into place when done).
std::string wait_for_file(const std::string& path) {
  // 1000 rounds of 10 ms make the 10 s limit. If the file never appears, read_file returns "", so
  // the caller's comparison fails instead of the test hanging.
  for (int i = 0; i < 1000 && !fs::exists(path); ++i) std::this_thread::sleep_for(10ms);
  return test::read_file(path);
}

// The children of this process that are zombies.
int zombie_children() {
  int zombies = 0;
  DIR* proc = ::opendir("/proc");
  while (dirent* entry = ::readdir(proc)) {
    // Entries that are not processes drop out on the way: most have no stat file to read, and "."
    // leads to /proc/stat, whose first line has no ')'. A process that ends between readdir and
    // this open is skipped as well.
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // The command name stands in parentheses and may itself hold spaces or ')', so parsing starts
    // after the last ')'. From "42 (sh) Z 17 ..." the scan then reads state 'Z' and parent 17.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == ::getpid() &&
        state == 'Z') {
      ++zombies;
    }
  }
  ::closedir(proc);
  return zombies;
}

// Each test runs inside its own temporary folder, so the relative names in the commands and the
// PWNED markers can only come from that test.
class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_cwd_ = fs::current_path();
    fs::current_path(dir_.path());
  }
  // The old working directory comes back before dir_ is destroyed; otherwise the process would be
  // left standing in a removed folder.
  void TearDown() override { fs::current_path(previous_cwd_); }
  test::TempDir dir_{"commands"};
  fs::path previous_cwd_;
};

// A hostile value and the text that reaches the command: it loses ` $ \ and ".
const std::pair<std::string, std::string> HOSTILE[] = {
    {"'; touch PWNED; echo '", "'; touch PWNED; echo '"},
    {"$(touch PWNED2)", "(touch PWNED2)"},
    {"`touch PWNED3`", "touch PWNED3"},
    {"\"; touch PWNED4; echo \"", "; touch PWNED4; echo "},
    {"line one\nline two; touch PWNED5", "line one\nline two; touch PWNED5"},
    {"back\\slash $HOME * ?", "backslash HOME * ?"},
    {"Station 5", "Station 5"},
};

}  // namespace

TEST(TemplateTags, FilledAsWritten) {
  const std::string t = "14:07:03 on 03/09/25";
  // The fraction is dropped, not rounded: 0.9 s past :03 still reads :03.
  EXPECT_EQ(people_time_text(T0 + 0.9), t);
  // A missing time or audio path leaves its tag standing in the text. For a .mp3 or .wav path, the
  // two audio tags give the same path with the extension swapped, while another extension such as
  // .ogg is used unchanged for both.
  struct Case {
    std::string text;
    std::optional<double> time;
    std::optional<std::string> audio;
    std::string expected;
  } cases[] = {
      {"[d] Page Received at [t]", T0, std::nullopt, "Station 5 Page Received at " + t},
      {"[d] at [t]", std::nullopt, std::nullopt, "Station 5 at [t]"},
      {"[mp3] [wav] [d][d]", std::nullopt, std::string("x/a.mp3"), "x/a.mp3 x/a.wav Station 5Station 5"},
      {"[mp3] [wav]", std::nullopt, std::string("./audio/a.wav"), "./audio/a.mp3 ./audio/a.wav"},
      {"[mp3] [wav]", std::nullopt, std::string("a.ogg"), "a.ogg a.ogg"},
      {"[mp3] [wav]", std::nullopt, std::nullopt, "[mp3] [wav]"},
      {"", T0, std::string("a.mp3"), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apply_template_tags(c.text, "Station 5", c.time, c.audio), c.expected) << c.text;
  }
}

TEST(TemplateTags, CommandValuesAreQuotedForTheirPlace) {
  // A single quote cannot be escaped inside single quotes, so the quoting is closed, \' is
  // written, and the quoting is opened again.
  EXPECT_EQ(shell_single_quote("it's"), "'it'\\''s'");
  // The value first loses its special characters and becomes a'bcde. Outside quotes it gets single
  // quotes of its own, inside the operator's single quotes only the apostrophe is rewritten, and
  // inside double quotes it goes in as it is.
  EXPECT_EQ(apply_command_template_tags("run [d] '[d]' \"[d]\"", "a'b\"$c`d\\e"),
            "run 'a'\\''bcde' 'a'\\''bcde' \"a'bcde\"");
  EXPECT_EQ(without_shell_double_quote_specials("`$\\\"x'; |"), "x'; |");
  // A value holding a tag is not filled again.
  EXPECT_EQ(apply_command_template_tags("echo [d] [t]", "[t]", T0), "echo '[t]' '14:07:03 on 03/09/25'");
}

TEST(AlertCommand, CommandIsSet) {
  // Only the empty text and the exact word "None" mean no command; "none" in lower case counts as
  // one.
  EXPECT_FALSE(command_is_set(""));
  EXPECT_FALSE(command_is_set("None"));
  EXPECT_TRUE(command_is_set("none"));
  EXPECT_TRUE(command_is_set("echo hi"));
}

TEST_F(CommandTest, HostileDescriptionsReachTheCommandAsPlainText) {
  // The same value outside quotes, inside the operator's single quotes and inside double quotes.
  const std::string command =
      "printf '%s|' [d] 'x[d]y' \"x[d]y\" > out.tmp && mv out.tmp out_$$.txt && echo out_$$.txt > "
      "name.tmp && mv name.tmp done.txt";
  int n = 0;
  for (const auto& [description, cleaned] : HOSTILE) {
    SCOPED_TRACE(description);
    // Without this, the wait below would end at once on the file of the previous round. The
    // command writes done.txt last, so its presence means that the output file is complete.
    fs::remove("done.txt");
    test::LogCapture log;
    // Only the tag values are cleaned: the $$ in the operator's own command still expands to the
    // shell's process id and names the output file.
    execute_post_email_command(command, description, T0, "./audio/x.mp3");
    std::string name = wait_for_file("done.txt");
    ASSERT_FALSE(name.empty());
    // Drops the newline that echo adds. The check above must come first, because pop_back on an
    // empty string is undefined.
    name.pop_back();
    // For "$(touch PWNED2)" the file must hold "(touch PWNED2)|x(touch PWNED2)y|x(touch
    // PWNED2)y|", the same text from all three places.
    EXPECT_EQ(test::read_file(name), cleaned + "|x" + cleaned + "y|x" + cleaned + "y|");
    // The log line carries the description as it was given, not the cleaned form.
    EXPECT_EQ(log.starting_with("Post-email command executed for " + description + ": printf").size(), 1u);
    ++n;
  }
  for (const char* marker : {"PWNED", "PWNED2", "PWNED3", "PWNED4", "PWNED5"}) {
    EXPECT_FALSE(fs::exists(marker)) << marker;
  }
  EXPECT_EQ(n, 7);
}

TEST_F(CommandTest, ADescriptionHandedOnToAFurtherShellRunsNothing) {
  // Descriptions as tones.cfg gives them, in a command that hands its text on to another shell
  // inside double quotes: that shell sees the filled-in value without any quoting.
  const std::pair<std::string, std::string> cases[] = {
      {"A `touch PWNED6` B", "A touch PWNED6 B"},
      {"A \"`touch PWNED7`\" B", "A touch PWNED7 B"},
      {"A \\\"$(touch PWNED8)\\\" B", "A ___touch PWNED8__ B"},
  };
  for (const auto& [raw, expected] : cases) {
    // Filling a tag only takes characters out, so the underscores expected in the last case must
    // come from this step. Bare parentheses would be a syntax error for the inner shell, and
    // nested.txt would never appear.
    const std::string description = clean_description(raw, "");
    SCOPED_TRACE(description);
    fs::remove("nested.txt");
    run_alert_command("sh -c \"echo [d] > nested.tmp\" && mv nested.tmp nested.txt", description, T0, "./audio/x.wav");
    EXPECT_EQ(wait_for_file("nested.txt"), expected + "\n");
  }
  for (const char* marker : {"PWNED6", "PWNED7", "PWNED8"}) EXPECT_FALSE(fs::exists(marker)) << marker;
}

TEST_F(CommandTest, AlertCommandGetsDescriptionTimeAndPrimaryFiles) {
  test::LogCapture log;
  // printf repeats its format for each argument, so a value split at a space would show up as an
  // extra line.
  run_alert_command("printf '%s\\n' [d] [t] [wav] [mp3] > args.tmp; mv args.tmp args.txt", "Station 5",
                    T0, "./audio/Station_5_2025_03_09_14_07_03.wav");
  EXPECT_EQ(wait_for_file("args.txt"),
            "Station 5\n14:07:03 on 03/09/25\n./audio/Station_5_2025_03_09_14_07_03.wav\n"
            "./audio/Station_5_2025_03_09_14_07_03.mp3\n");
  // The log shows the command after filling, with the quotes that were put around each value.
  EXPECT_TRUE(log.has("Executing alert command: printf '%s\\n' 'Station 5' '14:07:03 on 03/09/25' "
                      "'./audio/Station_5_2025_03_09_14_07_03.wav' "
                      "'./audio/Station_5_2025_03_09_14_07_03.mp3' > args.tmp; mv args.tmp args.txt "
                      "for Station 5"));
}

TEST_F(CommandTest, PostEmailCommandGetsTheGroupsMp3AndWav) {
  // Here the .mp3 path is given and the .wav name is derived, the reverse of the alert command
  // above.
  execute_post_email_command("echo [mp3] [wav] > files.tmp; mv files.tmp files.txt", "B B", T0 + 6,
                             "./audio/B_B_2025_03_09_14_07_09.mp3");
  EXPECT_EQ(wait_for_file("files.txt"),
            "./audio/B_B_2025_03_09_14_07_09.mp3 ./audio/B_B_2025_03_09_14_07_09.wav\n");
}

TEST_F(CommandTest, NoneAndEmptyCommandsAreNotRun) {
  test::LogCapture log;
  run_alert_command("None", "Station 5", T0, "./audio/x.wav");
  run_alert_command("", "Station 5", T0, "./audio/x.wav");
  execute_post_email_command("None", "Station 5", T0, "./audio/x.mp3");
  execute_post_email_command("", "Station 5", T0, "./audio/x.mp3");
  // Running either kind of command writes a log line, so an empty log shows that none was started.
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(CommandTest, FinishedCommandsLeaveNoZombie) {
  // Exit codes 0 to 4 cover commands that fail as well as one that succeeds.
  for (int i = 0; i < 5; ++i) start_shell_command("exit " + std::to_string(i));
  start_shell_command("touch finished");
  wait_for_file("finished");
  int zombies = zombie_children();
  // An ended child stays a zombie until it is waited for, and "finished" only proves that the last
  // command did its work. The count therefore gets up to 5 s to fall to zero.
  for (int i = 0; i < 500 && zombies > 0; ++i) {
    std::this_thread::sleep_for(10ms);
    zombies = zombie_children();
  }
  EXPECT_EQ(zombies, 0);
}
