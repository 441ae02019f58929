// Reading and replacing files that a web request names: a symbolic link is never followed,
// only regular files are read, and a file is replaced through a temporary file in its own
// folder and a rename, so a crash in the middle of a write leaves the old file whole.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace halvora {

// Every failure of this module; the message names the path and the reason.
struct SafeFileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The whole content of a regular file, opened without following a symbolic link. Throws
// SafeFileError when the file is missing, is a link, is not a regular file or cannot be read.
std::string read_regular_file(const std::filesystem::path& path);

// Whether the path names a symbolic link or an entry that is not a regular file (a missing
// entry is neither).
bool is_link_or_special(const std::filesystem::path& path);

// Whether both paths name one existing file (same device and inode, links followed).
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// Replaces (or creates) the file with `bytes`: written to a new temporary file beside it,
// flushed to disk, then renamed over it. A target that is a symbolic link or not a regular file
// is refused, and nothing is touched. A replaced file keeps its permission bits. Throws
// SafeFileError.
void replace_file(const std::filesystem::path& path, const std::string& bytes);

// The same for a file the program itself owns (settings, tone sets, certificate bundle), which
// an operator may have made a symbolic link: the link is followed and its target replaced.
void replace_own_file(const std::filesystem::path& path, const std::string& bytes);

}  // namespace halvora
