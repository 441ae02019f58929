// The diagnostic bundle sent to the support desk: a ZIP (deflate) of the newest logs, the newest
// recordings and the configuration files. The settings file goes in without its secrets.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace halvora::web {

inline constexpr std::size_t SUPPORT_BUNDLE_NEWEST = 10;

// The regular files of the folder whose name passes `keep`, newest modification time first
// (ties in listing order), at most `limit`. A symbolic link is left out whatever it points to.
// A missing folder gives none.
std::vector<std::filesystem::path> files_in_dir_newest_first(
    const std::filesystem::path& dir, const std::function<bool(const std::string& name)>& keep,
    std::size_t limit = SUPPORT_BUNDLE_NEWEST);

// One member of the bundle: its name inside the ZIP and where its bytes come from (the file, or
// `content` when set).
struct BundleMember {
  std::string name;
  std::filesystem::path source;
  std::optional<std::string> content;
};

// The members in bundle order: "logfiles/{name}" (names containing ".log"), "audio/{name}"
// (names ending in ".mp3"), the settings file under its base name (secrets masked), then
// "tones.cfg", "config.json" and "tones.json" of the working folder, each when it exists. The
// two folders give only their regular files; the program's own files are read through a link
// an operator made, as the program reads them.
std::vector<BundleMember> support_bundle_members(const std::filesystem::path& logs_dir,
                                                 const std::filesystem::path& audio_dir,
                                                 const std::filesystem::path& settings_file,
                                                 const std::filesystem::path& working_dir);

// The settings text with the value of every secret (mail and upload passwords, the Corvane
// account key) replaced by "********"; everything else as it is.
std::string settings_without_secrets(const std::string& text);

// Writes the members into a new ZIP at `zip_path` (replacing what is there), deflated. Each
// source file is opened without following a symbolic link; one that vanished, became a link or
// cannot be read fails the whole bundle (std::runtime_error).
void build_support_diagnostic_zip(const std::filesystem::path& zip_path, const std::vector<BundleMember>& members);

}  // namespace halvora::web
