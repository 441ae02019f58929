// The events published to webhooks: JSON objects with
//   "version": 1, "event": "page" | "recording" | "health", "instance_id", "time" (UTC,
//   ISO 8601 with milliseconds) and "unix_time" (seconds),
// and by kind:
//   page:      "tone_set", "kind" ("two_tone", "long_tone", "five_tone"), "unknown" (a tone
//              that matches no set), "frequencies" (Hz: A and B, or the long tone) or "code"
//   recording: "tone_sets", "duration_s", "files" (names in the audio folder) and, when the
//              GUI's address is known, "urls" (where the GUI serves each file)
//   health:    "state" ("ok" or "fault"), "reason", "source" ("audio": the input's health;
//              "configuration": a value of the station's files that it cannot use)
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "recognition/tone_set.hpp"

namespace halvora {

inline constexpr int OUTPUT_EVENT_VERSION = 1;

// "2026-12-16T01:54:20.123Z".
std::string utc_iso_time(double unix_seconds);

nlohmann::json page_event(const ToneSet& record, double alert_time, const std::string& instance_id);
nlohmann::json recording_event(const std::vector<std::string>& tone_sets, double duration_seconds,
                               const std::vector<std::string>& file_paths, const std::string& gui_address,
                               double time, const std::string& instance_id);
nlohmann::json health_event(bool ok, const std::string& reason, double time, const std::string& instance_id,
                            const std::string& source = "audio");

// The tone sets an event is about (none for health events).
std::vector<std::string> event_tone_sets(const nlohmann::json& event);

}  // namespace halvora
