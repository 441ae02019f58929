/*
 * Formats, parses, prunes and stores the detection lines that instances share. A queued detection
 * passes to a single background thread, which either rewrites the remote file through a read,
 * prune and append cycle or appends to a local file. Having one writer matters for the remote
 * cycle: two overlapping cycles in this process could each write back a copy lacking the other's
 * line. Queue and start flag share one mutex, which is released before the file work begins.
 */
#include "redundancy/tracking_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/clock.hpp"
#include "core/logging.hpp"
#include "core/number_text.hpp"
#include "redundancy/remote_file.hpp"

namespace halvora {

namespace {

// Reads errno when called, so the failed call's value must still be in place; append_local_line
// restores it after closing for this reason.
std::runtime_error system_error(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

void append_local_line(const std::string& path, const std::string& line) {
  // O_APPEND makes the system move to the current end of the file at each write, so instances do
  // not overwrite each other's lines.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw system_error("cannot open " + path);
  // One write: a line appended by another instance at the same moment cannot land inside it.
  const ssize_t n = ::write(fd, line.data(), line.size());
  // close may change errno, which the error message below needs.
  const int write_errno = errno;
  ::close(fd);
  errno = write_errno;
  if (n != static_cast<ssize_t>(line.size())) throw system_error("cannot append to " + path);
}

// The one writer of the tone tracking file in this instance.
class TrackingWriter {
 public:
  void add(const std::string& description, double alert_time) {
    std::size_t waiting = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The count is taken before adding: with 99 waiting the new entry becomes the hundredth,
      // with 100 it is dropped. The entry being written has already left the queue and is not
      // counted.
      waiting = queue_.size();
      if (waiting < TRACKING_QUEUE_LIMIT) queue_.push_back({description, alert_time});
      if (!started_) {
        // The thread starts with the first detection and waits for the mutex until this block
        // ends. The flag is set afterwards, so if creating the thread throws, the next call tries
        // again.
        std::thread([this] { run(); }).detach();
        started_ = true;
      }
    }
    if (waiting >= TRACKING_QUEUE_LIMIT) {
      HLV_WARNING("Could not update tracking file {}: {} detections are still waiting; {} is not written",
                  redundancy_config().tone_tracking_file, waiting, description);
      return;
    }
    wake_.notify_one();
  }

 private:
  struct Entry {
    std::string description;
    double alert_time;
  };

  [[noreturn]] void run() {
    for (;;) {
      Entry entry;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        // The condition covers spurious wake-ups and also an entry queued before this thread began
        // to wait, whose notification it would have missed.
        wake_.wait(lock, [this] { return !queue_.empty(); });
        entry = queue_.front();
        queue_.pop_front();
      }
      // The lock is released by now, so a slow server holds up this thread but not the callers of
      // add.
      const RedundancyConfig config = redundancy_config();
      update_tracking_file(config, config.tone_tracking_file, entry.description, entry.alert_time);
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Entry> queue_;
  bool started_ = false;
};

// Never deleted, because the detached thread may still use the mutex and queue while static
// objects are destroyed at exit.
TrackingWriter& tracking_writer() {
  static auto* writer = new TrackingWriter;  // lives as long as its thread
  return *writer;
}

}  // namespace

// "a\t5\t1\n" gives "a", "5" and "1". There is at least one field, even for an empty line, and
// empty fields between tabs are kept.
std::vector<std::string> tracking_fields(const std::string& line) {
  std::string text = line;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  std::vector<std::string> fields;
  std::size_t at = 0;
  for (;;) {
    const std::size_t tab = text.find('\t', at);
    fields.push_back(text.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
    if (tab == std::string::npos) break;
    at = tab + 1;
  }
  return fields;
}

std::string tracking_field(const std::string& text) {
  std::string field = text;
  for (char& c : field) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  return field;
}

// Only the first field is cleaned. The further text goes in as it stands, so it may hold several
// fields separated by tabs, but must not contain line breaks.
std::string tracking_line(const std::string& first, double time, const std::string& more) {
  return tracking_field(first) + "\t" + format_decimal(time) + (more.empty() ? "" : "\t" + more) + "\n";
}

std::vector<std::string> recent_tracking_lines(const std::vector<std::string>& lines, double now,
                                               double max_age_seconds) {
  std::vector<std::string> kept;
  for (const std::string& line : lines) {
    // A tab guarantees a second field, which the next statement reads without a check.
    if (line.find('\t') == std::string::npos) continue;
    const std::optional<double> time = parse_decimal(tracking_fields(line)[1]);
    // With now 10000 and a limit of 7200, time 2800 is dropped and 2801 kept. A time in the future
    // has a negative age and stays; the negated comparison also drops a NaN.
    if (!time || !(now - *time < max_age_seconds)) continue;
    // A last line without a break gets one, or the detection appended next would join it.
    kept.push_back(line.back() == '\n' ? line : line + "\n");
  }
  return kept;
}

bool update_tracking_file(const RedundancyConfig& config, const std::string& filename,
                          const std::string& description, double alert_time, double max_age_hours) {
  try {
    const std::string line = tracking_line(description, alert_time);
    if (config.file_access == "ftp") {
      std::vector<std::string> lines =
          recent_tracking_lines(read_remote_file(config, filename), unix_time(), max_age_hours * 3600);
      lines.push_back(line);
      return write_remote_file(config, filename, lines);
    }
    if (config.file_access == "local") {
      append_local_line(filename, line);
      return true;
    }
    throw std::invalid_argument("file_access \"" + config.file_access + "\" is neither \"ftp\" nor \"local\"");
  } catch (const std::exception& e) {
    HLV_WARNING("Could not update tracking file {}: {}", filename, e.what());
  }
  return false;
}

void queue_tracking_update(const std::string& description, double alert_time) {
  tracking_writer().add(description, alert_time);
}

void clear_local_tracking_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw system_error("cannot empty " + path);
  ::close(fd);
}

std::vector<std::string> read_local_tracking_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw std::runtime_error("cannot open " + path);
  const std::streamoff size = in.tellg();
  const auto limit = static_cast<std::streamoff>(TRACKING_FILE_MAX_BYTES);
  // With the limit of 4194304 bytes, a file of 4194404 bytes is read from offset 100.
  const std::streamoff start = size > limit ? size - limit : 0;
  in.seekg(start);
  std::string text(static_cast<std::size_t>(size - start), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file that shrank after its size was taken gives a short read, which sets the fail state and
  // ends here.
  if (!in) throw std::runtime_error("cannot read " + path);
  std::vector<std::string> lines = split_lines(text);
  // The first piece goes even if the cut happened to fall exactly on a line start, since the text
  // alone does not show that.
  if (start > 0 && !lines.empty()) lines.erase(lines.begin());  // begins inside a line
  return lines;
}

}  // namespace halvora
