/*
 * Swaps, copies and edits the shared tone records under one mutex. Changes to the records also
 * raise a counter before the lock is released, so a reader can compare counts instead of taking a
 * new copy.
 */
#include "recognition/tone_set.hpp"

#include <algorithm>

namespace halvora {

void ToneTable::replace_all(std::vector<ToneSet> records) {
  std::lock_guard<std::mutex> lock(tone_config_dict_lock_);
  for (ToneSet& r : records) {
    auto old = std::find_if(records_.begin(), records_.end(),
                            [&](const ToneSet& o) { return o.description == r.description; });
    // Read from the old records, so this must run before the move below. A set switched off stays
    // off across a reload, whatever Active the caller passed in.
    r.Active = old == records_.end() ? true : old->Active;
  }
  records_ = std::move(records);
  changes_.fetch_add(1, std::memory_order_release);
}

std::vector<ToneSet> ToneTable::snapshot() const {
  std::lock_guard<std::mutex> lock(tone_config_dict_lock_);
  return records_;
}

bool ToneTable::set_active(const std::string& description, bool active) {
  std::lock_guard<std::mutex> lock(tone_config_dict_lock_);
  for (ToneSet& r : records_) {
    if (r.description == description) {
      r.Active = active;
      changes_.fetch_add(1, std::memory_order_release);
      return true;
    }
  }
  return false;
}

std::size_t ToneTable::size() const {
  std::lock_guard<std::mutex> lock(tone_config_dict_lock_);
  return records_.size();
}

ToneTable& tone_config_dict() {
  static ToneTable table;
  return table;
}

}  // namespace halvora
