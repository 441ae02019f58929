/*
 * Reads and replaces whole files through POSIX calls, turning failures into SafeFileError with the
 * errno text. replace_file() does the actual replacing; replace_own_file() only resolves a link
 * first and hands on the target.
 */
#include "core/safe_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace halvora {

namespace {

// The default argument takes errno at the call, before the body builds the message.
SafeFileError failure(const std::string& what, const std::filesystem::path& path,
                      int error = errno) {
  return SafeFileError(what + " '" + path.string() + "': " + std::strerror(error));
}

// Closes the descriptor on every path.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// write() may take fewer bytes than asked, so the loop goes on from `done`; a call interrupted by
// a signal is repeated.
void write_all(int fd, const std::string& bytes, const std::filesystem::path& path) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw failure("Cannot write", path);
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string read_regular_file(const std::filesystem::path& path) {
  Descriptor file;
  // O_NONBLOCK: a FIFO placed under the name must not stall the reader.
  file.fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  // A link as the last path component ends here, because O_NOFOLLOW makes open() fail on it.
  if (file.fd < 0) throw failure("Cannot open", path);
  struct stat info {};
  // Inspects the open descriptor rather than the path, so the file checked is the very one read
  // below.
  if (::fstat(file.fd, &info) != 0) throw failure("Cannot inspect", path);
  if (!S_ISREG(info.st_mode)) throw SafeFileError("Not a regular file: '" + path.string() + "'");
  std::string content;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const ssize_t n = ::read(file.fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw failure("Cannot read", path);
    }
    if (n == 0) break;
    content.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return content;
}

bool is_link_or_special(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return false;
  // lstat() describes the link itself, not its target, so a link to a regular file also counts.
  return !S_ISREG(info.st_mode);
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat first {}, second {};
  if (::stat(a.c_str(), &first) != 0 || ::stat(b.c_str(), &second) != 0) return false;
  // Inode numbers are unique only within one device, so both must agree.
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

void replace_file(const std::filesystem::path& path, const std::string& bytes) {
  mode_t mode = 0644;
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0) {
    if (!S_ISREG(existing.st_mode))
      throw SafeFileError("Not a regular file: '" + path.string() + "'");
    // Keeps the permission, setuid, setgid and sticky bits and drops the file type.
    mode = existing.st_mode & 07777;
  } else if (errno != ENOENT) {
    throw failure("Cannot inspect", path);
  }

  // The temporary file goes in the target's own folder because rename() cannot cross file systems.
  const std::filesystem::path folder =
      path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::string temp_name = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
  // mkostemp() writes the chosen name over the six X, so it needs a writable, null-terminated
  // buffer.
  std::vector<char> name(temp_name.begin(), temp_name.end());
  name.push_back('\0');
  Descriptor temp;
  temp.fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (temp.fd < 0) throw failure("Cannot create a temporary file in", folder);
  temp_name = name.data();
  try {
    write_all(temp.fd, bytes, temp_name);
    // mkostemp() creates the file with mode 0600; fchmod() sets the wanted bits exactly, without
    // the umask.
    if (::fchmod(temp.fd, mode) != 0) throw failure("Cannot set the permissions of", temp_name);
    // Flushed before the rename, so that after a crash the name does not point at data that never
    // reached the disk.
    if (::fsync(temp.fd) != 0) throw failure("Cannot flush", temp_name);
    if (::close(temp.fd) != 0) {
      // The descriptor is given up even when close() fails; -1 keeps the destructor from closing
      // it a second time.
      temp.fd = -1;
      throw failure("Cannot write", temp_name);
    }
    temp.fd = -1;
    // rename() replaces a symbolic link itself rather than its target; the check above has
    // already refused one, this keeps a link put there meanwhile from being followed.
    if (::rename(temp_name.c_str(), path.c_str()) != 0) throw failure("Cannot replace", path);
  } catch (...) {
    ::unlink(temp_name.c_str());
    throw;
  }
}

void replace_own_file(const std::filesystem::path& path, const std::string& bytes) {
  std::error_code error;
  const bool link = std::filesystem::is_symlink(path, error);
  std::filesystem::path target = path;
  if (link) {
    // With the target resolved, the temporary file and the rename happen in the target's folder
    // and the link itself stays.
    target = std::filesystem::weakly_canonical(path, error);
    if (error) throw SafeFileError("Cannot follow the link '" + path.string() + "': " + error.message());
  }
  replace_file(target, bytes);
}

}  // namespace halvora
