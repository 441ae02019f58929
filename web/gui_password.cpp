/*
 * Hashes, stores and checks the GUI password. set_gui_password_command reads a password and hands
 * it to save_gui_password, which checks and hashes it and swaps the file in. gui_password_matches
 * and gui_password_stamp both read that file anew through read_stored_hash, so a changed password
 * counts from the next call. The functions that hash, verify or draw random bytes call
 * ensure_sodium first, because libsodium must be initialised before use.
 */
#include "web/gui_password.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <stdexcept>

namespace halvora::web {

namespace fs = std::filesystem;

namespace {

// sodium_init returns 1 when the library is already initialised, so repeated calls are fine and
// only a negative result is an error.
void ensure_sodium() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
}

std::string errno_text() { return std::strerror(errno); }

// Closes a file descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// write may take only part of the text, so the loop goes on from `done`.
bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string gui_password_problem(const std::string& password) {
  if (password.empty()) return "The password must not be empty";
  if (password.size() > MAX_GUI_PASSWORD_BYTES) return "The password is too long";
  std::size_t characters = 0;
  for (unsigned char c : password) {
    if (c < 0x20 || c == 0x7f) return "The password must not hold line breaks or control characters";
    // Eight letters "é" take 16 bytes (0xC3 0xA9 each) but count as 8 characters, which meets the
    // minimum; the upper limit counts bytes.
    if ((c & 0xC0) != 0x80) ++characters;  // UTF-8: continuation bytes do not start a character
  }
  if (characters < MIN_GUI_PASSWORD_LENGTH)
    return "The password must have at least " + std::to_string(MIN_GUI_PASSWORD_LENGTH) + " characters";
  return {};
}

void save_gui_password(const std::string& password, const std::string& path) {
  if (std::string problem = gui_password_problem(password); !problem.empty()) throw std::runtime_error(problem);
  ensure_sodium();
  char hash[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(hash, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    throw std::runtime_error("Not enough memory to hash the password");
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    throw std::runtime_error(path + " is a symbolic link; remove it first");

  // mkstemp creates the temporary file with mode 0600 beside the target, so the rename is atomic.
  fs::path target(path);
  fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::string temp = (folder / (target.filename().string() + ".XXXXXX")).string();
  Fd file{::mkstemp(temp.data())};
  if (file.fd < 0) throw std::runtime_error("Cannot create a file in " + folder.string() + ": " + errno_text());
  std::string error;
  // fsync puts the data on disk before the rename gives it the real name; without it, a crash
  // could leave an empty password file. The error is kept in a string, not thrown here, so that
  // the hash is wiped and the temporary file removed first.
  if (::fchmod(file.fd, S_IRUSR | S_IWUSR) != 0 || !write_all(file.fd, std::string(hash) + "\n") ||
      ::fsync(file.fd) != 0) {
    error = "Cannot write " + temp + ": " + errno_text();
  }
  sodium_memzero(hash, sizeof hash);
  if (error.empty() && ::rename(temp.c_str(), path.c_str()) != 0) {
    error = "Cannot replace " + path + ": " + errno_text();
  }
  if (!error.empty()) {
    ::unlink(temp.c_str());
    throw std::runtime_error(error);
  }
}

// Looks at the file type only: a damaged hash file still counts as set, though no password matches
// it.
bool gui_password_is_set(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

namespace {

// The hash kept in the file; "" for a missing, linked, oversized or empty one.
std::string read_stored_hash(const std::string& path) {
  // O_NONBLOCK keeps open from waiting for a writer when the path is a FIFO; the fstat check then
  // refuses it.
  Fd file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
  if (file.fd < 0) return {};
  struct stat st {};
  if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  // Room to read one byte more than allowed, which shows an oversized file: with
  // crypto_pwhash_STRBYTES at 128, up to 129 bytes are read and 129 is refused. The last byte
  // stays zero.
  char hash[crypto_pwhash_STRBYTES + 2] = {};
  ssize_t n = ::read(file.fd, hash, sizeof hash - 1);
  if (n <= 0 || static_cast<std::size_t>(n) > crypto_pwhash_STRBYTES) return {};
  std::size_t len = static_cast<std::size_t>(n);
  while (len > 0 && (hash[len - 1] == '\n' || hash[len - 1] == '\r' || hash[len - 1] == ' ')) --len;
  if (len >= crypto_pwhash_STRBYTES) return {};
  return std::string(hash, len);
}

std::string stamp_of(const std::string& hash) {
  if (hash.empty()) return {};
  unsigned char digest[16];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(hash.data()), hash.size(),
                     nullptr, 0);
  char hex[sizeof digest * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

}  // namespace

bool gui_password_matches(const std::string& password, const std::string& path, std::string* stamp) {
  if (password.empty() || password.size() > MAX_GUI_PASSWORD_BYTES) return false;
  ensure_sodium();
  const std::string hash = read_stored_hash(path);
  if (hash.empty() || crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) != 0) return false;
  // Made from the hash just verified. gui_password_stamp would read the file again and could
  // return the stamp of a password set in the meantime.
  if (stamp) *stamp = stamp_of(hash);
  return true;
}

std::string gui_password_stamp(const std::string& path) {
  ensure_sodium();
  return stamp_of(read_stored_hash(path));
}

std::string random_hex(std::size_t bytes) {
  ensure_sodium();
  std::string raw(bytes, '\0');
  randombytes_buf(raw.data(), raw.size());
  // sodium_bin2hex also writes a closing NUL: 16 bytes need 33 characters here, and pop_back
  // leaves 32.
  std::string hex(bytes * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
  hex.pop_back();
  return hex;
}

bool equal_in_constant_time(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  return a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {

// Turns the terminal's echo off for its lifetime (when standard input is a terminal).
struct EchoOff {
  termios saved{};
  bool active = false;
  EchoOff() {
    if (::tcgetattr(STDIN_FILENO, &saved) != 0) return;
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // ECHONL still echoes the Enter key, so the next prompt starts on a new line.
    quiet.c_lflag |= ECHONL;
    active = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (active) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  }
};

bool read_line(std::istream& in, std::string& line) {
  if (!std::getline(in, line)) return false;
  // Drops the CR of a CRLF line end, which would otherwise get the password refused as holding a
  // control character.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

}  // namespace

int set_gui_password_command(std::istream& in, std::ostream& out, std::ostream& err, const std::string& path) {
  // Both tests are needed: EchoOff acts on standard input, which does not help when `in` is
  // another stream.
  const bool terminal = &in == &std::cin && ::isatty(STDIN_FILENO);
  std::string password;
  if (terminal) {
    std::string again;
    bool read_both;
    {
      // The block bounds its lifetime: the echo is back on before the comparison and the slow
      // hash, and the early return restores it too.
      EchoOff echo_off;
      err << "New GUI password: " << std::flush;
      read_both = read_line(in, password);
      // A password that cannot be used is refused before it is typed a second time.
      if (const std::string problem = read_both ? gui_password_problem(password) : "";
          !problem.empty()) {
        sodium_memzero(password.data(), password.size());
        err << std::endl << problem << "; nothing changed." << std::endl;
        return 1;
      }
      if (read_both) {
        err << "Repeat the GUI password: " << std::flush;
        read_both = read_line(in, again);
      }
    }
    if (!read_both) {
      err << "No password given; nothing changed." << std::endl;
      return 1;
    }
    if (password != again) {
      sodium_memzero(again.data(), again.size());
      sodium_memzero(password.data(), password.size());
      err << "The two passwords differ; nothing changed." << std::endl;
      return 1;
    }
    sodium_memzero(again.data(), again.size());
  } else if (!read_line(in, password)) {
    err << "No password on standard input; nothing changed." << std::endl;
    return 1;
  }
  try {
    // Checks the password again; for piped input this is the first check, so an empty line ends
    // here with status 1.
    save_gui_password(password, path);
  } catch (const std::exception& e) {
    sodium_memzero(password.data(), password.size());
    err << e.what() << "; nothing changed." << std::endl;
    return 1;
  }
  sodium_memzero(password.data(), password.size());
  out << "GUI password saved in " << path << ". Other computers now log in with it." << std::endl;
  return 0;
}

}  // namespace halvora::web
