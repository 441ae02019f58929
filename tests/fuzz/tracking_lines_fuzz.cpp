// The shared tracking files of redundancy as the file server hands them back: any text, split
// into lines as a read does.
//  - Tone tracking lines ("{description}\t{time}"): pruning keeps input lines only, each with a
//    tab and a line feed, and pruning again changes nothing; the duplicate check refuses only
//    with std::invalid_argument and finds only a line of the same description in the window;
//    a line written for a field of the text reads back as that field and its time.
//  - Instance (heartbeat) lines ("{alias}\t{last heartbeat}[\t1]"): a pass refuses only with
//    std::invalid_argument, writes one line per entry, holds this instance's line once and
//    renewed, names a peer in its e-mails on one line, and a second pass at the same moment
//    changes nothing and sends nothing.
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/number_text.hpp"
#include "fuzz/fuzz_support.hpp"
#include "redundancy/duplicate_check.hpp"
#include "redundancy/peer_watch.hpp"
#include "redundancy/remote_file.hpp"
#include "redundancy/tracking_file.hpp"

namespace {

using namespace halvora;

constexpr double NOW = 1767000000.25;
constexpr double MAX_AGE_SECONDS = TRACKING_MAX_AGE_HOURS * 3600;
constexpr double DOWN_ALERT_SECONDS = 300;

bool is_one_line(const std::string& line) {
  return !line.empty() && line.back() == '\n' && line.find('\n') == line.size() - 1;
}

void check_split(const std::string& text, const std::vector<std::string>& lines) {
  FUZZ_CHECK(joined_lines(lines) == text);
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) FUZZ_CHECK(is_one_line(lines[i]));
}

void check_written_line(const std::vector<std::string>& fields) {
  if (fields.size() < 2) return;
  const std::optional<double> time = parse_decimal(fields[1]);
  if (!time || !std::isfinite(*time)) return;
  const std::string line = tracking_line(fields[0], *time);
  FUZZ_CHECK(is_one_line(line));
  const std::vector<std::string> back = tracking_fields(line);
  FUZZ_CHECK(back.size() == 2 && back[0] == tracking_field(fields[0]));
  const std::optional<double> time_back = parse_decimal(back[1]);
  FUZZ_CHECK(time_back && *time_back == *time);
}

void check_pruning(const std::vector<std::string>& lines) {
  const std::vector<std::string> kept = recent_tracking_lines(lines, NOW, MAX_AGE_SECONDS);
  std::size_t next = 0;  // kept lines are input lines, in their order
  for (const std::string& line : kept) {
    FUZZ_CHECK(is_one_line(line) && line.find('\t') != std::string::npos);
    while (next < lines.size() && lines[next] != line && lines[next] + "\n" != line) ++next;
    FUZZ_CHECK(next < lines.size());
    ++next;
  }
  FUZZ_CHECK(recent_tracking_lines(kept, NOW, MAX_AGE_SECONDS) == kept);
}

void check_duplicate(const std::vector<std::string>& lines, const std::string& description, double alert_time) {
  std::optional<TrackedDetection> found;
  try {
    found = find_duplicate(lines, description, alert_time);
  } catch (const std::invalid_argument&) {
    return;
  }
  if (!found) return;
  FUZZ_CHECK(found->description == tracking_field(description));
  FUZZ_CHECK(std::fabs(found->time - alert_time) < DUPLICATE_WINDOW_SECONDS);
}

void check_peer_pass(const std::vector<std::string>& lines, const std::string& alias) {
  PeerWatchPass pass;
  try {
    pass = next_instance_lines(lines, alias, NOW, DOWN_ALERT_SECONDS);
  } catch (const std::invalid_argument&) {
    return;
  }
  const std::string own = tracking_line(alias, NOW);
  int own_lines = 0;
  for (const std::string& line : pass.lines) {
    FUZZ_CHECK(is_one_line(line) && line.find('\t') != std::string::npos);
    if (tracking_fields(line)[0] == tracking_field(alias)) {
      FUZZ_CHECK(line == own);
      ++own_lines;
    }
  }
  FUZZ_CHECK(own_lines == 1);
  for (const PeerMail& mail : pass.mails) {
    FUZZ_CHECK(mail.subject.find_first_of("\r\n") == std::string::npos);
    FUZZ_CHECK(mail.body.find_first_of("\r\n") == std::string::npos);
  }
  // The next pass at the same moment: nothing new to report, nothing to change.
  const PeerWatchPass again = next_instance_lines(split_lines(joined_lines(pass.lines)), alias, NOW, DOWN_ALERT_SECONDS);
  FUZZ_CHECK(again.lines == pass.lines);
  FUZZ_CHECK(again.mails.empty());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string text = fuzz::text_of(data, size);
  const std::vector<std::string> lines = split_lines(text);
  check_split(text, lines);

  // The first line names the tone set and the instance looked for, so that they are found.
  std::string description = "Station 4 All Call";
  double alert_time = NOW;
  for (const std::string& line : lines) {
    const std::vector<std::string> fields = tracking_fields(line);
    check_written_line(fields);
    if (&line == &lines.front()) {
      description = fields[0];
      if (fields.size() > 1)
        if (const auto time = parse_decimal(fields[1]); time && std::isfinite(*time)) alert_time = *time;
    }
  }
  check_pruning(lines);
  check_duplicate(lines, description, alert_time);
  check_peer_pass(lines, description);
  check_peer_pass(lines, "Backup station");
  return 0;
}
