/*
 * Keeps one list of faults in which a source and subject pair names a place, and a place holds at
 * most one fault. The public methods take the lock and the writers pass through put, which decides
 * whether a fault is new, changed or the same. The version counter moves only when the list's
 * content does, so repeating the same report leaves it alone.
 */
#include "core/station_faults.hpp"

#include <algorithm>
#include <utility>

#include "core/clock.hpp"

namespace halvora {

void StationFaults::put(StationFault fault, double now) {
  auto at = std::find_if(faults_.begin(), faults_.end(),
                         [&](const StationFault& f) { return f.same_place(fault); });
  if (at == faults_.end()) {
    fault.since = now;
    faults_.push_back(std::move(fault));
    ++version_;
    return;
  }
  // The same text again is no change: returning here keeps the old since and version.
  if (at->text == fault.text) return;
  fault.since = now;
  *at = std::move(fault);
  ++version_;
}

void StationFaults::replace_source(const std::string& source, std::vector<StationFault> faults) {
  // The clock is read once, so new faults of one call share the same since.
  const double now = unix_time();
  std::lock_guard<std::mutex> lock(mutex_);
  const auto gone = std::remove_if(faults_.begin(), faults_.end(), [&](const StationFault& f) {
    if (f.source != source) return false;
    // Only the subject needs comparing, since f is already known to belong to this source. Faults
    // still reported stay in the list, so that put can find them and keep their since.
    return std::none_of(faults.begin(), faults.end(),
                        [&](const StationFault& n) { return n.subject == f.subject; });
  });
  if (gone != faults_.end()) {
    faults_.erase(gone, faults_.end());
    ++version_;
  }
  for (StationFault& fault : faults) {
    fault.source = source;
    put(std::move(fault), now);
  }
}

void StationFaults::set(StationFault fault) {
  const double now = unix_time();
  std::lock_guard<std::mutex> lock(mutex_);
  put(std::move(fault), now);
}

bool StationFaults::clear(const std::string& source, const std::string& subject) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto gone = std::remove_if(faults_.begin(), faults_.end(), [&](const StationFault& f) {
    return f.source == source && f.subject == subject;
  });
  if (gone == faults_.end()) return false;
  faults_.erase(gone, faults_.end());
  ++version_;
  return true;
}

std::vector<StationFault> StationFaults::list() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns a copy, which the caller can read after the lock is released.
  return faults_;
}

std::vector<StationFault> StationFaults::of_source(const std::string& source) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<StationFault> found;
  for (const StationFault& f : faults_)
    if (f.source == source) found.push_back(f);
  return found;
}

std::uint64_t StationFaults::version() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return version_;
}

nlohmann::json station_faults_json(const std::vector<StationFault>& faults) {
  nlohmann::json list = nlohmann::json::array();
  for (const StationFault& f : faults) {
    list.push_back({{"source", f.source},
                    {"subject", f.subject},
                    {"text", f.text},
                    {"banner", f.banner()},
                    {"since", f.since}});
  }
  return list;
}

StationFaults& station_faults() {
  static StationFaults faults;
  return faults;
}

}  // namespace halvora
