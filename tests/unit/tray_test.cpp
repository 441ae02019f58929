// The tray's menu label, the tray image in the user's icon theme, the choice of browser for the
// GUI and the child processes the tray starts.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "core/settings.hpp"
#include "shell/child_process.hpp"
#include "shell/open_gui.hpp"
#include "shell/tray_icon_install.hpp"
#include "shell/tray_menu.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/test_files.hpp"

namespace halvora {
namespace {

namespace fs = std::filesystem;

using test::LogCapture;
using test::ScopedEnv;
using test::read_file;
using test::TempDir;
using test::write_file;

// The order matters: the install test collects failed folders by walking this array and compares
// the result as an ordered list.
const char* const FIVE_FOLDERS[] = {"16x16/apps", "22x22/apps", "24x24/apps", "32x32/apps", "48x48/apps"};

// The word struct is needed in the return type because stat also names the function. A failed call
// throws with the path in its message, so a missing copy can't pass for a file with zeroed times.
struct stat stat_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), path.string());
  return st;
}

// The test image's modification time, in the past and with a fraction of a second.
constexpr struct timespec IMAGE_MTIME = {1500000000, 750000000};

// The content is not a decodable picture, which is enough here because the tests compare bytes
// only.
fs::path make_image(const TempDir& dir) {
  const fs::path image = dir.path() / "Halvora.png";
  write_file(image, "\x89PNG image bytes");
  // utimensat takes the access time first and the modification time second. They are set after the
  // write, which would otherwise move the modification time to now.
  const struct timespec times[2] = {IMAGE_MTIME, IMAGE_MTIME};
  if (::utimensat(AT_FDCWD, image.c_str(), times, 0) != 0) throw std::runtime_error("utimensat");
  return image;
}

TEST(TrayMenuLabel, FollowsTheInstanceId) {
  // The settings outlive this test, so the old id is put back at the end. EXPECT_EQ in the loop
  // lets a mismatch still reach that restore.
  const std::string before = current_settings().instance_id;
  // The id is appended to a fixed text, so an empty id leaves the trailing space in the label.
  const std::pair<const char*, const char*> cases[] = {
      {"Station 2", "Open Halvora GUI Station 2"},
      {"", "Open Halvora GUI "},
  };
  for (const auto& [instance_id, label] : cases) {
    // The init-capture makes a named copy because C++17 lambdas can't capture a structured binding
    // directly.
    update_settings([id = instance_id](Settings& s) { s.instance_id = id; });
    EXPECT_EQ(tray_menu_label(), label);
  }
  update_settings([&before](Settings& s) { s.instance_id = before; });
}

TEST(TrayIconInstall, IndexThemeDescribesTheFiveFixedSizeFolders) {
  EXPECT_EQ(hicolor_index_theme_content(),
            "[Icon Theme]\n"
            "Name=Hicolor\n"
            "Comment=Halvora tray icons\n"
            "Directories=16x16/apps,22x22/apps,24x24/apps,32x32/apps,48x48/apps\n"
            "Hidden=true\n"
            "\n"
            "[16x16/apps]\nSize=16\nContext=Applications\nType=Fixed\n"
            "\n"
            "[22x22/apps]\nSize=22\nContext=Applications\nType=Fixed\n"
            "\n"
            "[24x24/apps]\nSize=24\nContext=Applications\nType=Fixed\n"
            "\n"
            "[32x32/apps]\nSize=32\nContext=Applications\nType=Fixed\n"
            "\n"
            "[48x48/apps]\nSize=48\nContext=Applications\nType=Fixed\n");
}

TEST(TrayIconInstall, CopiesTheImageIntoTheHomeIconThemeKeepingItsTimes) {
  TempDir home("tray-home");
  // HOME has to point into the temporary folder before user_icons_dir() is called below.
  const ScopedEnv home_env("HOME", home.path().string());
  const fs::path image = make_image(home);
  const fs::path icons = user_icons_dir();
  // An ASSERT, so that a wrong folder ends the test before anything is installed there.
  ASSERT_EQ(icons, home.path() / ".local/share/icons");
  const fs::path hicolor = icons / "hicolor";

  ASSERT_TRUE(install_png_user_icons(image, "halvora", icons));
  // (The access time is copied too, but copying reads the image and so moves it.)
  for (const char* folder : FIVE_FOLDERS) {
    const fs::path copy = hicolor / folder / "halvora.png";
    EXPECT_EQ(read_file(copy), read_file(image)) << folder;
    EXPECT_EQ(stat_of(copy).st_mtim.tv_sec, IMAGE_MTIME.tv_sec) << folder;
    // A copy that kept whole seconds only would pass the check above and fail here, since the
    // image's time ends in 0.75 s.
    EXPECT_EQ(stat_of(copy).st_mtim.tv_nsec, IMAGE_MTIME.tv_nsec) << folder;
  }
  EXPECT_EQ(read_file(hicolor / "index.theme"), hicolor_index_theme_content());
  // The cache is expected only where the shell finds the tool. A timeout gives nullopt, which is
  // not equal to 0, so the check is then left out.
  if (run_child_with_timeout({"sh", "-c", "command -v gtk-update-icon-cache"}, std::chrono::seconds(5)) == 0) {
    EXPECT_TRUE(fs::exists(hicolor / "icon-theme.cache"));
  }

  // A second start copies the icons again but keeps the theme file the user has.
  write_file(hicolor / "index.theme", "[Icon Theme]\nName=Mine\n");
  // The stale bytes prove that the second run really writes: an untouched copy from the first run
  // would match the image anyway.
  write_file(hicolor / "32x32/apps/halvora.png", "stale");
  ASSERT_TRUE(install_png_user_icons(image, "halvora", icons));
  EXPECT_EQ(read_file(hicolor / "index.theme"), "[Icon Theme]\nName=Mine\n");
  EXPECT_EQ(read_file(hicolor / "32x32/apps/halvora.png"), read_file(image));
}

TEST(TrayIconInstall, SkipsSizesThatCannotBeInstalledAndFailsWhenNoneCan) {
  struct Case {
    const char* blocked;  // a plain file where this folder belongs
    // Both the expected return value and whether index.theme is expected to exist afterwards.
    bool installed;
    std::vector<std::string> failed_folders;
  };
  // A file at hicolor/22x22 stops one size and leaves four, so the install still succeeds. A file
  // at hicolor itself stops all five.
  const Case cases[] = {
      {"hicolor/22x22", true, {"22x22/apps"}},
      {"hicolor", false, std::vector<std::string>(std::begin(FIVE_FOLDERS), std::end(FIVE_FOLDERS))},
  };
  for (const auto& c : cases) {
    TempDir dir("tray-icons");
    const fs::path image = make_image(dir);
    const fs::path icons = dir.path() / "icons";
    // Only the parent is created, as the blocked name must stay free for the plain file.
    fs::create_directories((icons / c.blocked).parent_path());
    write_file(icons / c.blocked, "not a folder");
    LogCapture log;
    EXPECT_EQ(install_png_user_icons(image, "halvora", icons), c.installed) << c.blocked;
    std::vector<std::string> failed;
    for (const char* folder : FIVE_FOLDERS) {
      const std::string target = (icons / "hicolor" / folder).string();
      // The newline after the path makes the folder match to its end. Each folder must either have
      // this message or hold a full copy.
      if (!log.starting_with("Could not install tray icon to " + target + "\n").empty())
        failed.push_back(folder);
      else
        EXPECT_EQ(read_file(icons / "hicolor" / folder / "halvora.png"), read_file(image)) << folder;
    }
    EXPECT_EQ(failed, c.failed_folders) << c.blocked;
    // Where hicolor is a plain file, exists() returns false for a path below it and does not
    // throw.
    EXPECT_EQ(fs::exists(icons / "hicolor/index.theme"), c.installed) << c.blocked;
  }
}

TEST(TrayIconInstall, FailsWithoutTheImage) {
  TempDir dir("tray-icons");
  EXPECT_FALSE(install_png_user_icons(dir.path() / "missing.png", "halvora", dir.path() / "icons"));
  // A missing image has to be noticed before any folder is created.
  EXPECT_FALSE(fs::exists(dir.path() / "icons"));
}

TEST(OpenGui, AddressUsesThePortInUse) {
  EXPECT_EQ(gui_address(8082), "http://localhost:8082/index.html");
}

TEST(OpenGui, RaspberryPiKernelsTryChromiumBeforeTheDefaultBrowser) {
  const std::string address = "http://localhost:8080/index.html";
  const std::vector<std::string> chromium = {"chromium-browser", "--disable-gpu", "--disable-software-rasterizer",
                                             "--disable-extensions", address};
  const std::vector<std::string> default_browser = {"xdg-open", address};
  // Commands are listed in the order they are to be tried. Both releases containing "rpi" get
  // Chromium first; the amd64 one and an empty release get xdg-open alone.
  const std::pair<const char*, std::vector<std::vector<std::string>>> cases[] = {
      {"6.6.31+rpt-rpi-v8", {chromium, default_browser}},
      {"6.1.21-v8+rpi", {chromium, default_browser}},
      {"6.1.0-18-amd64", {default_browser}},
      {"", {default_browser}},
  };
  for (const auto& [release, commands] : cases) EXPECT_EQ(gui_browser_commands(release, address), commands) << release;
}

TEST(TrayChildProcess, ReportsTheExitStatusAndKillsAChildAtItsTimeOut) {
  EXPECT_EQ(run_child_with_timeout({"sh", "-c", "exit 3"}, std::chrono::seconds(5)), 3);
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(run_child_with_timeout({"sleep", "30"}, std::chrono::milliseconds(300)), std::nullopt);
  // The bound lies far above the 300 ms limit, leaving room for a slow machine, and far below the
  // 30 s sleep, so passing shows the call didn't wait for the child to finish by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
  // A program that can't be started is an exception in the caller, not an exit status, for both
  // ways of starting a child.
  EXPECT_THROW(run_child_with_timeout({"halvora-no-such-program"}, std::chrono::seconds(1)), std::system_error);
  EXPECT_THROW(start_detached_child({"halvora-no-such-program"}), std::system_error);
}

}  // namespace
}  // namespace halvora
