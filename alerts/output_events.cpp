/*
 * Builds the JSON objects that the outputs send. Each builder starts from event_head, which
 * supplies the fields common to all kinds, and adds its own; event_tone_sets reads the tone sets
 * back out of a finished event so that outputs can be chosen by them. Nothing is kept between
 * calls.
 */
#include "alerts/output_events.hpp"

#include <cmath>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

namespace halvora {

namespace {

nlohmann::json event_head(const std::string& kind, double time, const std::string& instance_id) {
  // Both forms of the time are rounded to milliseconds, so they name the same moment.
  return {{"version", OUTPUT_EVENT_VERSION}, {"event", kind}, {"instance_id", instance_id},
          {"time", utc_iso_time(time)}, {"unix_time", std::round(time * 1000.0) / 1000.0}};
}

// "%20" for a blank and the like: a file name as a path segment of an address.
std::string path_segment(const std::string& name) {
  std::string out;
  // Works byte by byte and unsigned, so a UTF-8 letter becomes one escape per byte: "ü" gives
  // "%C3%BC", and "a 1.mp3" gives "a%201.mp3".
  for (unsigned char c : name) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

}  // namespace

std::string utc_iso_time(double unix_seconds) {
  // Rounding down keeps the fraction positive before 1970 as well: -0.25 is second -1 plus 750 ms.
  const double whole = std::floor(unix_seconds);
  int millis = static_cast<int>(std::lround((unix_seconds - whole) * 1000.0));
  std::time_t t = static_cast<std::time_t>(whole);
  // A fraction such as .9996 rounds to 1000 ms, which does not fit three digits, so it carries
  // into the next second: 20.9996 becomes 21.000.
  if (millis == 1000) {
    millis = 0;
    ++t;
  }
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
}

nlohmann::json page_event(const ToneSet& record, double alert_time, const std::string& instance_id) {
  nlohmann::json event = event_head("page", alert_time, instance_id);
  event["tone_set"] = record.description;
  event["unknown"] = record.unknown_tone;
  // Any type other than these two named ones is reported as a two-tone page.
  if (record.toneType == "fivetone") {
    event["kind"] = "five_tone";
    event["code"] = record.code;
  } else if (record.toneType == "longTone") {
    event["kind"] = "long_tone";
    event["frequencies"] = {record.longTone};
  } else {
    event["kind"] = "two_tone";
    event["frequencies"] = {record.Atone, record.Btone};
  }
  return event;
}

nlohmann::json recording_event(const std::vector<std::string>& tone_sets, double duration_seconds,
                               const std::vector<std::string>& file_paths, const std::string& gui_address,
                               double time, const std::string& instance_id) {
  nlohmann::json event = event_head("recording", time, instance_id);
  event["tone_sets"] = tone_sets;
  // Rounded to tenths: 12.34 becomes 12.3.
  event["duration_s"] = std::round(duration_seconds * 10.0) / 10.0;
  nlohmann::json files = nlohmann::json::array();
  nlohmann::json urls = nlohmann::json::array();
  for (const std::string& path : file_paths) {
    const std::string name = std::filesystem::path(path).filename().string();
    files.push_back(name);
    // Added in step with files, so the entries at the same index belong together. Without an
    // address the event has no "urls" field at all, rather than an empty list.
    if (!gui_address.empty()) urls.push_back(gui_address + "/audio/" + path_segment(name));
  }
  event["files"] = files;
  if (!gui_address.empty()) event["urls"] = urls;
  return event;
}

nlohmann::json health_event(bool ok, const std::string& reason, double time, const std::string& instance_id,
                            const std::string& source) {
  nlohmann::json event = event_head("health", time, instance_id);
  event["state"] = ok ? "ok" : "fault";
  event["reason"] = reason;
  event["source"] = source;
  return event;
}

std::vector<std::string> event_tone_sets(const nlohmann::json& event) {
  // A page names one set and a recording a list; both come back as a list. A field of the wrong
  // type makes get throw.
  if (event.contains("tone_set")) return {event["tone_set"].get<std::string>()};
  if (event.contains("tone_sets")) return event["tone_sets"].get<std::vector<std::string>>();
  return {};
}

}  // namespace halvora
