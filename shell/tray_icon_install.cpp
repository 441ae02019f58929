/*
 * Copies one image into the fixed-size folders of an icon theme and makes the theme usable by
 * adding an index and refreshing the cache. install_png_user_icons drives the steps in that order,
 * and the index text is generated from the same folder table that the copies use, so the two
 * agree. Failures in a single size are tolerated, while a failed index ends the installation.
 */
#include "shell/tray_icon_install.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "core/logging.hpp"
#include "shell/child_process.hpp"

namespace halvora {

namespace fs = std::filesystem;

namespace {

constexpr auto ICON_CACHE_TIMEOUT = std::chrono::seconds(15);

fs::path home_dir() {
  // An empty HOME counts as unset. The working directory is the last resort, when the account has
  // no entry or no home either.
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* account = ::getpwuid(::getuid()); account && account->pw_dir) return account->pw_dir;
  return fs::current_path();
}

// Copies the file with its permission bits and its access and modification times.
void copy_keeping_times(const fs::path& from, const fs::path& to) {
  struct stat source {};
  // The times are read before the copy, because reading the source may change its access time.
  if (::stat(from.c_str(), &source) != 0) throw std::system_error(errno, std::generic_category(), from.string());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  const struct timespec times[2] = {source.st_atim, source.st_mtim};
  // Must follow the copy, since writing the target gives it a new modification time.
  if (::utimensat(AT_FDCWD, to.c_str(), times, 0) != 0)
    throw std::system_error(errno, std::generic_category(), "setting the file times of " + to.string());
}

void write_index_theme(const fs::path& path) {
  std::ofstream out(path, std::ios::binary);
  out << hicolor_index_theme_content();
  // Closing flushes the buffered text, so a write error that shows up only then, such as a full
  // disk, is caught by the check below.
  out.close();
  if (!out) throw std::system_error(errno, std::generic_category(), "writing " + path.string());
}

// Refreshes the theme's icon cache; a missing program, a time-out or an error is of no concern.
void update_icon_cache(const fs::path& hicolor) {
  try {
    run_child_with_timeout({"gtk-update-icon-cache", "-f", "-t", hicolor.string()},
                           std::chrono::duration_cast<std::chrono::milliseconds>(ICON_CACHE_TIMEOUT));
  } catch (const std::exception&) {
  }
}

}  // namespace

fs::path user_icons_dir() { return home_dir() / ".local" / "share" / "icons"; }

std::string hicolor_index_theme_content() {
  std::string directories;
  std::string groups;
  for (const auto& folder : HICOLOR_FOLDERS) {
    if (!directories.empty()) directories += ",";
    directories += folder.name;
    // The first folder gives the group "[16x16/apps]" with "Size=16", and its name also opens the
    // comma-separated Directories list.
    groups += "\n[" + std::string(folder.name) + "]\nSize=" + std::to_string(folder.size) +
              "\nContext=Applications\nType=Fixed\n";
  }
  return "[Icon Theme]\nName=Hicolor\nComment=Halvora tray icons\nDirectories=" + directories +
         "\nHidden=true\n" + groups;
}

bool install_png_user_icons(const fs::path& image, const std::string& icon_name, const fs::path& icons_dir) {
  std::error_code ec;
  if (!fs::is_regular_file(image, ec)) return false;
  const fs::path hicolor = icons_dir / "hicolor";
  int installed = 0;
  for (const auto& folder : HICOLOR_FOLDERS) {
    const fs::path target = hicolor / folder.name;
    try {
      fs::create_directories(target);
      copy_keeping_times(image, target / (icon_name + ".png"));
      // Counted only after both folder and copy succeeded; one size out of five is enough to go
      // on.
      ++installed;
    } catch (const std::exception&) {
      HLV_EXCEPTION("Could not install tray icon to " + target.string());
    }
  }
  if (installed == 0) return false;

  const fs::path index = hicolor / "index.theme";
  // An index that is already there is left untouched, as it may describe folders other than these.
  if (!fs::exists(index, ec)) {
    try {
      write_index_theme(index);
    } catch (const std::exception&) {
      HLV_EXCEPTION("Could not write hicolor index.theme at " + index.string());
      // The images already copied stay in place, and the cache is not refreshed.
      return false;
    }
  }
  update_icon_cache(hicolor);
  return true;
}

}  // namespace halvora
