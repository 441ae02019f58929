// The tray image in the user's icon theme: an AppIndicator host finds the tray icon by name
// ("halvora") below ~/.local/share/icons/hicolor.
#pragma once

#include <filesystem>
#include <string>

namespace halvora {

inline constexpr const char* LINUX_TRAY_THEME_ICON_NAME = "halvora";

// One folder of the hicolor theme that receives the image, with its icon size in pixels.
struct HicolorFolder {
  const char* name;
  int size;
};
inline constexpr HicolorFolder HICOLOR_FOLDERS[] = {
    {"16x16/apps", 16}, {"22x22/apps", 22}, {"24x24/apps", 24}, {"32x32/apps", 32}, {"48x48/apps", 48}};

// The user's icon folder: ".local/share/icons" below the home directory ($HOME, else the
// account's home).
std::filesystem::path user_icons_dir();

// The "index.theme" written into the user's hicolor folder when it has none.
std::string hicolor_index_theme_content();

// Copies `image` as "{icon_name}.png" into each hicolor folder below `icons_dir` (keeping its
// file times), writes hicolor/index.theme when missing and refreshes the icon cache. A size that
// cannot be installed is logged and skipped. Returns false when the image is missing, no size
// was installed or index.theme could not be written.
bool install_png_user_icons(const std::filesystem::path& image, const std::string& icon_name,
                            const std::filesystem::path& icons_dir);

}  // namespace halvora
