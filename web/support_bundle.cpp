#include "web/support_bundle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "core/safe_file.hpp"
#include "core/text_case.hpp"
#include "web/config_routes.hpp"

namespace halvora::web {

namespace {

namespace fs = std::filesystem;

// Settings whose values are secrets.
constexpr const char* SECRET_SETTINGS[] = {"email_pwd", "upload_ftp_password", "cvn_api_key"};

std::size_t indent_of(const std::string& line) {
  const std::size_t first = line.find_first_not_of(" \t");
  return first == std::string::npos ? line.size() : first;
}

std::string zip_error_text(zip_t* archive) { return zip_strerror(archive); }

// A regular file opened for reading without following a symbolic link (O_NOFOLLOW), so a link
// put in the file's place after the members were chosen fails instead of being read; its
// length is taken from the open file.
struct OpenedMember {
  std::unique_ptr<FILE, decltype(&std::fclose)> file{nullptr, &std::fclose};
  zip_int64_t size = 0;
};

OpenedMember open_member(const fs::path& path) {
  const auto failed = [&](const std::string& reason) {
    return std::runtime_error("cannot read " + path.string() + ": " + reason);
  };
  // O_NONBLOCK: a FIFO put under the name must not stall the bundle.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw failed(std::strerror(errno));
  struct stat info {};
  const bool inspected = ::fstat(fd, &info) == 0;
  const int error = errno;
  if (!inspected || !S_ISREG(info.st_mode)) {
    ::close(fd);
    throw failed(inspected ? "not a regular file" : std::strerror(error));
  }
  OpenedMember member;
  member.file.reset(::fdopen(fd, "rb"));
  if (!member.file) {
    const int open_error = errno;
    ::close(fd);
    throw failed(std::strerror(open_error));
  }
  member.size = static_cast<zip_int64_t>(info.st_size);
  return member;
}

// A file of the program's own (settings, tone sets) that an operator may have made a symbolic
// link: the link's target, as the program itself reads it.
fs::path own_file_target(const fs::path& path) {
  std::error_code error;
  if (!fs::is_symlink(path, error)) return path;
  const fs::path target = fs::weakly_canonical(path, error);
  return error ? path : target;
}

}  // namespace

std::vector<fs::path> files_in_dir_newest_first(const fs::path& dir,
                                                const std::function<bool(const std::string& name)>& keep,
                                                std::size_t limit) {
  struct Entry {
    fs::path path;
    fs::file_time_type time;
  };
  std::vector<Entry> entries;
  std::error_code error;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    std::error_code entry_error;
    // The entry itself, not what a symbolic link points to: a link to the settings file or to
    // any other file outside the folder must never go into the bundle.
    const fs::file_status status = it->symlink_status(entry_error);
    if (entry_error || !fs::is_regular_file(status) || !keep(it->path().filename().string())) continue;
    const fs::file_time_type time = it->last_write_time(entry_error);
    if (entry_error) continue;
    entries.push_back({it->path(), time});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.time > b.time; });
  std::vector<fs::path> newest;
  for (std::size_t i = 0; i < entries.size() && i < limit; ++i) newest.push_back(entries[i].path);
  return newest;
}

std::string settings_without_secrets(const std::string& text) {
  std::istringstream in(text);
  std::string out;
  std::string line;
  std::optional<std::size_t> masked_indent;  // set while skipping a masked value's continuation
  while (std::getline(in, line)) {
    const bool had_cr = !line.empty() && line.back() == '\r';
    if (had_cr) line.pop_back();
    const std::size_t indent = indent_of(line);
    if (masked_indent && indent < line.size() && indent > *masked_indent) continue;
    masked_indent.reset();
    const std::size_t separator = line.find_first_of("=:");
    if (separator != std::string::npos && line[indent] != '#' && line[indent] != ';' && line[indent] != '[') {
      const std::string key = trimmed(line.substr(indent, separator - indent));
      const bool has_value = !trimmed(line.substr(separator + 1)).empty();
      const bool secret = std::any_of(std::begin(SECRET_SETTINGS), std::end(SECRET_SETTINGS),
                                      [&](const char* name) { return ascii_lower(key) == name; });
      if (secret) {
        masked_indent = indent;
        line = line.substr(0, separator + 1) + (has_value ? std::string(" ") + PASSWORD_PLACEHOLDER : "");
      }
    }
    out += line + (had_cr ? "\r\n" : "\n");
  }
  return out;
}

std::vector<BundleMember> support_bundle_members(const fs::path& logs_dir, const fs::path& audio_dir,
                                                 const fs::path& settings_file, const fs::path& working_dir) {
  std::vector<BundleMember> members;
  for (const fs::path& log : files_in_dir_newest_first(
           logs_dir, [](const std::string& name) { return ascii_lower(name).find(".log") != std::string::npos; })) {
    members.push_back({"logfiles/" + log.filename().string(), log, std::nullopt});
  }
  for (const fs::path& mp3 : files_in_dir_newest_first(
           audio_dir, [](const std::string& name) { return ascii_lower(name).ends_with(".mp3"); })) {
    members.push_back({"audio/" + mp3.filename().string(), mp3, std::nullopt});
  }
  std::error_code error;
  if (const fs::path settings = own_file_target(settings_file); fs::is_regular_file(settings, error)) {
    members.push_back({settings_file.filename().string(), settings,
                       settings_without_secrets(read_regular_file(settings))});
  }
  for (const char* name : {"tones.cfg", "config.json", "tones.json"}) {
    const fs::path path = own_file_target(working_dir / name);
    if (fs::is_regular_file(path, error)) members.push_back({name, path, std::nullopt});
  }
  return members;
}

void build_support_diagnostic_zip(const fs::path& zip_path, const std::vector<BundleMember>& members) {
  int open_error = 0;
  zip_t* archive = zip_open(zip_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &open_error);
  if (archive == nullptr) {
    zip_error_t error;
    zip_error_init_with_code(&error, open_error);
    const std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw std::runtime_error("cannot create " + zip_path.string() + ": " + text);
  }
  std::unique_ptr<zip_t, decltype(&zip_discard)> guard(archive, &zip_discard);
  std::vector<std::unique_ptr<std::string>> contents;  // alive until the archive is written
  for (const BundleMember& member : members) {
    zip_source_t* source = nullptr;
    if (member.content) {
      contents.push_back(std::make_unique<std::string>(*member.content));
      source = zip_source_buffer(archive, contents.back()->data(), contents.back()->size(), 0);
    } else {
      // The file's length now: a file that grows meanwhile (the live log) goes in as it was
      // here; one that vanished, or was replaced by a link, fails the bundle.
      OpenedMember opened = open_member(member.source);
      source = zip_source_filep(archive, opened.file.get(), 0, opened.size);
      if (source != nullptr) opened.file.release();  // the source closes it
    }
    if (source == nullptr) throw std::runtime_error("cannot add " + member.name + ": " + zip_error_text(archive));
    const zip_int64_t index = zip_file_add(archive, member.name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
      zip_source_free(source);
      throw std::runtime_error("cannot add " + member.name + ": " + zip_error_text(archive));
    }
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0);
  }
  if (zip_close(archive) != 0) throw std::runtime_error("cannot write " + zip_path.string() + ": " + zip_error_text(archive));
  guard.release();
}

}  // namespace halvora::web
