// The administrator password of the web GUI: only a salted slow hash (Argon2id) is kept, in the
// file "gui_password" of the working directory (mode 0600). The password itself is never stored,
// shown or logged.
#pragma once

#include <cstddef>
#include <istream>
#include <string>

#include "core/program_files.hpp"

namespace halvora::web {

inline constexpr std::size_t MIN_GUI_PASSWORD_LENGTH = 8;  // characters
inline constexpr std::size_t MAX_GUI_PASSWORD_BYTES = 1024;

// Why a new password cannot be used ("" when it can): empty, too short, too long, or holding a
// line break or another control character.
std::string gui_password_problem(const std::string& password);

// Hashes the password and replaces the file through a temporary file and a rename. Throws
// std::runtime_error (with a reason that never holds the password) when the password has a
// problem, when `path` is a symbolic link, or when the file cannot be written.
void save_gui_password(const std::string& password, const std::string& path = GUI_PASSWORD_FILE);

// True when `path` is a regular file (not a symbolic link): remote access then needs a login.
bool gui_password_is_set(const std::string& path = GUI_PASSWORD_FILE);

// True when the password matches the stored hash. A missing, linked, oversized or damaged file
// matches nothing. On a match, `stamp` (when given) receives the stamp of the hash it matched.
bool gui_password_matches(const std::string& password, const std::string& path = GUI_PASSWORD_FILE,
                          std::string* stamp = nullptr);

// A short digest of the stored hash, which changes each time a password is set (every hash has a
// salt of its own, so setting the same password again changes it too); "" when no usable file.
// Logins remember the stamp they were made under: a new password ends them.
std::string gui_password_stamp(const std::string& path = GUI_PASSWORD_FILE);

// Random bytes from libsodium as lower-case hex (2 × bytes characters).
std::string random_hex(std::size_t bytes);

// Equal texts, compared in time that depends only on their lengths.
bool equal_in_constant_time(const std::string& a, const std::string& b);

// The --set-gui-password command: reads the new password from the terminal without echo (asked
// twice) or, when standard input is no terminal, as its first line; saves it to `path`. Messages
// go to `out` / `err`. Returns the exit status: 0 saved, 1 refused or failed.
int set_gui_password_command(std::istream& in, std::ostream& out, std::ostream& err,
                             const std::string& path = GUI_PASSWORD_FILE);

}  // namespace halvora::web
