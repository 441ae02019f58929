// The support bundle and the upload route's input: ticket numbers, the newest-first selection,
// the settings text without secrets, and the ZIP read back with libzip.
#include <gtest/gtest.h>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "support/test_files.hpp"
#include "web/support_bundle.hpp"
#include "web/support_upload.hpp"

namespace halvora::web {
namespace {

namespace fs = std::filesystem;

// Every row checks the value and the error together: a refused body gives 0 with a message, an
// accepted one gives the number with an empty message.
TEST(SupportTicket, AcceptsWholePositiveNumbersOnly) {
  // Numbers and strings follow different rules. A JSON number is cut to its whole part, so 4.9
  // becomes 4, and 0.5 becomes 0 and fails as not positive. A string must be a whole number once
  // its spaces are trimmed, so "4.5" is refused and " +17 " is 17. Values too large for the type
  // are not integers, and a blank string, null, a missing key or a body that is no object count as
  // absent.
  const struct {
    const char* body;
    long long value;
    const char* error;
  } cases[] = {
      {R"({"ticket_id": "42"})", 42, ""},
      {R"({"ticket_id": 42})", 42, ""},
      {R"({"ticket_id": " +17 "})", 17, ""},
      {R"({"ticket_id": 4.9})", 4, ""},
      {R"({"ticket_id": "abc"})", 0, "ticket_id must be an integer"},
      {R"({"ticket_id": "4.5"})", 0, "ticket_id must be an integer"},
      {R"({"ticket_id": true})", 0, "ticket_id must be an integer"},
      {R"({"ticket_id": [1]})", 0, "ticket_id must be an integer"},
      {R"({"ticket_id": 1e300})", 0, "ticket_id must be an integer"},
      {R"({"ticket_id": "99999999999999999999"})", 0, "ticket_id must be an integer"},
      {R"({"ticket_id": 0})", 0, "ticket_id must be positive"},
      {R"({"ticket_id": "-3"})", 0, "ticket_id must be positive"},
      {R"({"ticket_id": 0.5})", 0, "ticket_id must be positive"},
      {R"({"ticket_id": "   "})", 0, "ticket_id is required"},
      {R"({"ticket_id": null})", 0, "ticket_id is required"},
      {R"({})", 0, "ticket_id is required"},
      {R"([42])", 0, "ticket_id is required"},
  };
  for (const auto& c : cases) {
    const TicketId ticket = parse_ticket_id(nlohmann::json::parse(c.body));
    EXPECT_EQ(ticket.error, c.error) << c.body;
    EXPECT_EQ(ticket.value, c.value) << c.body;
  }
}

// The temporary stream is closed at the end of its statement, before the time is set; a write
// still pending at that point would move the time back to now. A larger minutes_ago means an older
// file.
void write_file(const fs::path& path, const std::string& text, int minutes_ago) {
  std::ofstream(path, std::ios::binary) << text;
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::minutes(minutes_ago));
}

TEST(SupportBundle, PicksTheNewestMatchingRegularFiles) {
  test::TempDir dir("bundle-pick");
  // The ages run from 100 minutes for day0 down to 89 for day11, so a higher number is a newer
  // file.
  for (int n = 0; n < 12; ++n) write_file(dir.path() / ("day" + std::to_string(n) + ".log"), "x", 100 - n);
  write_file(dir.path() / "OLD.LOG.1", "x", 1);  // the letter case does not matter
  // The newest file of all, yet its name does not match, so being new is not enough to be chosen.
  write_file(dir.path() / "known_hosts", "x", 0);
  // The name matches but it is a directory, which has to be left out.
  fs::create_directory(dir.path() / "folder.log");
  const auto names = [](const std::vector<fs::path>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.filename().string());
    return out;
  };
  const auto logs = files_in_dir_newest_first(dir.path(), [](const std::string& name) {
    std::string lower = name;
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which a plain char can hold.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find(".log") != std::string::npos;
  });
  // Thirteen files match and ten are returned, so the oldest three, day2, day1 and day0, fall off
  // the end.
  EXPECT_EQ(names(logs), (std::vector<std::string>{"OLD.LOG.1", "day11.log", "day10.log", "day9.log", "day8.log",
                                                   "day7.log", "day6.log", "day5.log", "day4.log", "day3.log"}));
  // A folder that does not exist gives an empty list and no exception.
  EXPECT_TRUE(files_in_dir_newest_first(dir.path() / "missing", [](const std::string&) { return true; }).empty());
}

TEST(SupportBundle, SettingsLoseTheirSecretsAndKeepTheRest) {
  // Keys match whatever their letter case and with either "=" or ":", and each line keeps its own
  // ending. The indented line continues the secret above it, so it is dropped whole. A longer key
  // such as email_pwd_hint is not a match, and an empty value stays empty, which still shows that
  // nothing was set.
  EXPECT_EQ(settings_without_secrets("[Section1]\r\n"
                                     "email_pwd = bWFpbA==\r\n"
                                     "Upload_FTP_Password: ZnRw\r\n"
                                     "cvn_api_key = account-key\n"
                                     "\tcontinued-key-part\n"
                                     "email_user = station@example.org\n"
                                     "# email_pwd = a comment stays\n"
                                     "email_pwd_hint = stays\n"
                                     "upload_ftp_password =\n"),
            "[Section1]\r\n"
            "email_pwd = ********\r\n"
            "Upload_FTP_Password: ********\r\n"
            "cvn_api_key = ********\n"
            "email_user = station@example.org\n"
            "# email_pwd = a comment stays\n"
            "email_pwd_hint = stays\n"
            "upload_ftp_password =\n");
}

TEST(SupportBundle, WritesTheMembersInOrderAndFailsWhenOneVanished) {
  test::TempDir dir("bundle-zip");
  fs::create_directories(dir.path() / "logfiles");
  fs::create_directories(dir.path() / "audio");
  // A long run of one letter compresses well, so the size comparison below can tell a deflated
  // member from a stored one.
  write_file(dir.path() / "logfiles" / "Halvora.log", std::string(5000, 'L'), 0);
  write_file(dir.path() / "audio" / "Station_1.mp3", "ID3 audio", 0);
  write_file(dir.path() / "config.cfg", "[Section1]\ncvn_api_key = account-key\n", 0);
  write_file(dir.path() / "tones.json", "{}", 0);
  // The members are chosen here and read only when the archive is built, so the files can change
  // in between. The last checks of this test rely on that gap.
  const auto members = support_bundle_members(dir.path() / "logfiles", dir.path() / "audio",
                                              dir.path() / "config.cfg", dir.path());
  const std::string zip_path = dir.file("bundle.zip");
  build_support_diagnostic_zip(zip_path, members);

  int error = 0;
  zip_t* archive = zip_open(zip_path.c_str(), ZIP_RDONLY, &error);
  ASSERT_NE(archive, nullptr);
  std::vector<std::string> names;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) names.push_back(zip_get_name(archive, i, 0));
  // Log files come first, then recordings, the settings and the tone file.
  EXPECT_EQ(names, (std::vector<std::string>{"logfiles/Halvora.log", "audio/Station_1.mp3", "config.cfg", "tones.json"}));
  zip_stat_t stat;
  zip_stat(archive, "config.cfg", 0, &stat);
  // The buffer is sized from the uncompressed size in the archive, which is that of the masked
  // text and not of the file on disk.
  std::string settings(stat.size, '\0');
  zip_file_t* file = zip_fopen(archive, "config.cfg", 0);
  zip_fread(file, settings.data(), stat.size);
  zip_fclose(file);
  EXPECT_EQ(settings, "[Section1]\ncvn_api_key = ********\n");
  zip_stat(archive, "logfiles/Halvora.log", 0, &stat);
  EXPECT_EQ(stat.comp_method, ZIP_CM_DEFLATE);
  EXPECT_LT(stat.comp_size, stat.size);
  zip_close(archive);

  // A recording removed between the choice of members and the writing of the bundle.
  fs::remove(dir.path() / "audio" / "Station_1.mp3");
  // One unreadable member fails the whole build, so a bundle is not passed off as complete with a
  // file missing.
  EXPECT_THROW(build_support_diagnostic_zip(dir.file("second.zip"), members), std::runtime_error);
}

// The names and contents of a bundle's members, read back with libzip.
std::vector<std::pair<std::string, std::string>> zip_members(const std::string& zip_path) {
  int error = 0;
  zip_t* archive = zip_open(zip_path.c_str(), ZIP_RDONLY, &error);
  // It throws because the fatal googletest assertions can only be used in functions that return
  // void.
  if (archive == nullptr) throw std::runtime_error("cannot open " + zip_path);
  // A vector of pairs keeps the order of the archive, which the caller compares; a map would sort
  // the names.
  std::vector<std::pair<std::string, std::string>> members;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t stat;
    zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat);
    std::string content(stat.size, '\0');
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    zip_fread(file, content.data(), stat.size);
    zip_fclose(file);
    // The name points into memory owned by the archive, so it is copied into the result before
    // zip_close.
    members.emplace_back(stat.name, content);
  }
  zip_close(archive);
  return members;
}

TEST(SupportBundle, SymbolicLinksInTheFoldersAreLeftOutAndNeverFollowed) {
  test::TempDir dir("bundle-links");
  const fs::path root = dir.path();
  fs::create_directories(root / "logfiles");
  fs::create_directories(root / "audio");
  fs::create_directories(root / "work");
  write_file(root / "config.cfg", "[Section1]\nemail_pwd = c2VjcmV0\n", 5);
  // This file is not a member itself. Its secret could get into the bundle only through one of the
  // links made below.
  write_file(root / "outputs.cfg", "[Webhook board]\nsecret = hook-secret\n", 5);
  write_file(root / "logfiles" / "Halvora.log", "log line\n", 3);
  write_file(root / "audio" / "Station_1.mp3", "ID3 audio", 3);
  write_file(root / "work" / "tones.real", "[Tone1]\n", 3);
  // Links named like members, newer than the real files: to the secrets, to a folder, to
  // nothing, and to themselves.
  fs::create_symlink("../config.cfg", root / "logfiles" / "zz.log");
  // A relative target is resolved from the folder that holds the link, so this one leads to
  // outputs.cfg in the root.
  fs::create_symlink("../outputs.cfg", root / "audio" / "zz.mp3");
  fs::create_symlink("..", root / "logfiles" / "up.log");
  fs::create_symlink("gone", root / "audio" / "dangling.mp3");
  fs::create_symlink("loop.log", root / "logfiles" / "loop.log");
  // A tone file the operator keeps elsewhere: the program's own file, followed as it reads it.
  fs::create_symlink("tones.real", root / "work" / "tones.cfg");

  // The looping and the dangling link must not make the selection throw; they are passed over like
  // the others.
  const auto members = support_bundle_members(root / "logfiles", root / "audio", root / "config.cfg", root / "work");
  build_support_diagnostic_zip(dir.file("bundle.zip"), members);
  const auto zipped = zip_members(dir.file("bundle.zip"));
  std::vector<std::string> names;
  for (const auto& [name, content] : zipped) {
    names.push_back(name);
    // Both secrets are looked for in every member: one could come from a followed link or from
    // settings that were not masked, the other from a followed link.
    EXPECT_EQ(content.find("c2VjcmV0"), std::string::npos) << name;
    EXPECT_EQ(content.find("hook-secret"), std::string::npos) << name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"logfiles/Halvora.log", "audio/Station_1.mp3", "config.cfg", "tones.cfg"}));
  // The linked tone file is stored under the link's name with the text of its target. It is the
  // last member, so back() finds it.
  EXPECT_EQ(zipped.back().second, "[Tone1]\n");

  // A member swapped for a link between the choice of members and the writing: the link is not
  // followed and the bundle fails.
  fs::remove(root / "audio" / "Station_1.mp3");
  fs::create_symlink("../outputs.cfg", root / "audio" / "Station_1.mp3");
  // The path was a regular file when it was chosen, so the check has to be made again at the time
  // of writing; the earlier selection alone would let the link through.
  EXPECT_THROW(build_support_diagnostic_zip(dir.file("swapped.zip"), members), std::runtime_error);
}

}  // namespace
}  // namespace halvora::web
