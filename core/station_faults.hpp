// The station's standing configuration faults: values in its files that it cannot use as
// written ("tones.cfg: Tone3 is not in use: atone '8OO' is not a number", "config.cfg:
// audio_sample_rate '8000Hz' is not a whole number; using the default 11025") and files it cannot
// read. The readers of those files set them and clear them when the file reads clean again; the
// GUI shows them on every page and the outputs report each change.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace halvora {

struct StationFault {
  std::string source;   // the file, by name: "tones.cfg", "config.cfg"
  std::string subject;  // the tone set's section or the setting's key; empty: the whole file
  std::string text;     // what is wrong and what the station does instead
  double since = 0;     // seconds since 1970

  // "tones.cfg: Tone3 is not in use: atone '8OO' is not a number".
  std::string banner() const { return source + ": " + text; }
  bool same_place(const StationFault& other) const {
    return source == other.source && subject == other.subject;
  }
};

// One list with one lock. Changes count up `version`, so that a watcher sees that something
// changed without comparing the list.
class StationFaults {
 public:
  // Every fault of `source` becomes `faults` (their source is set to `source`). A fault whose
  // subject and text stay as they were keeps its `since`.
  void replace_source(const std::string& source, std::vector<StationFault> faults);
  // Adds or replaces the fault of its source and subject (keeping `since` when the text stays).
  void set(StationFault fault);
  // Removes the fault of this source and subject; false when there was none.
  bool clear(const std::string& source, const std::string& subject);

  std::vector<StationFault> list() const;
  std::vector<StationFault> of_source(const std::string& source) const;
  std::uint64_t version() const;

 private:
  // With the lock held: puts `fault` in place of the one of its place, or at the end.
  void put(StationFault fault, double now);

  mutable std::mutex mutex_;
  std::vector<StationFault> faults_;  // in the order they arose
  std::uint64_t version_ = 0;
};

// The faults as the GUI reads them: [{"source", "subject", "text", "banner", "since"}, ...].
nlohmann::json station_faults_json(const std::vector<StationFault>& faults);

// The process-wide list that the readers fill and the GUI and the outputs read.
StationFaults& station_faults();

}  // namespace halvora
