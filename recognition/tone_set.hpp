// One tone set, and the live tone table `ToneConfigDict` guarded by `tone_config_dict_lock`.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace halvora {

inline constexpr int DETECTION_BUFFER_SIZE = 50;

struct ToneSet {
  std::string description;  // cleaned; the key of the record in the table
  std::string section;      // the tone file's section it was read from
  std::string toneType;     // "abTone", "longTone" or "fivetone"; empty for service bridge rows
  double Atone = 0, Btone = 0;
  double AtoneLength = 0, gapLength = 0, BtoneLength = 0;
  double longTone = 0, longToneLength = 0;
  std::string code;  // five-tone code as written in the file
  std::string excludeFrom = "00:00", excludeTo = "00:00";
  double ignoreAfter = 5;
  std::string alertCommand, postEmailCommand;
  int playbackDuringRecord = 0;
  double recordDelay = 0;
  std::string emailBody = "[d] Page Received at [t]";
  std::string emailSubject = "[d] Page Received at [t]";
  double recordSeconds = 15;
  double toneTolerance = 0.02;
  double releaseTime = 0;
  std::string cvnToneId, cvnSubscriberId;
  std::string mp3Emails, textEmails, textEmailSend = "before record", excludeEmails;
  std::vector<double> toneArray;  // expected estimate per block, oldest first, at most 50
  bool Active = true;

  bool unknown_tone = false;                // records built for tones that match no set
  bool cvn_synthetic_bridge = false;        // service bridge rows (no toneType)
  std::optional<double> alert_time;         // set on five-tone copies
  std::uint64_t heard_in_block = 0;         // the input block the page was recognised in (0: none)
};

// The tone table, in file order, keyed by description. Every pass over it or change of a
// record happens under its lock; records given to other threads are copies.
class ToneTable {
 public:
  // Runs `pass` with the lock held for the whole pass.
  template <typename F>
  auto with_lock(F&& pass) {
    std::lock_guard<std::mutex> lock(tone_config_dict_lock_);
    changes_.fetch_add(1, std::memory_order_release);  // the pass may change records
    return pass(records_);
  }
  template <typename F>
  auto with_lock(F&& pass) const {
    std::lock_guard<std::mutex> lock(tone_config_dict_lock_);
    return pass(static_cast<const std::vector<ToneSet>&>(records_));
  }

  // Installs new records at once; each keeps the Active value of the record of the same
  // description now in the table (true when there is none).
  void replace_all(std::vector<ToneSet> records);
  // A copy of every record.
  std::vector<ToneSet> snapshot() const;
  // Sets Active of the record with this description; false when there is none.
  bool set_active(const std::string& description, bool active);
  std::size_t size() const;
  // Counts the passes that may have changed the table: equal counts mean the same records
  // (readers can keep what they derived from them).
  std::uint64_t changes() const { return changes_.load(std::memory_order_acquire); }

 private:
  mutable std::mutex tone_config_dict_lock_;
  std::vector<ToneSet> records_;
  std::atomic<std::uint64_t> changes_{0};
};

// The process-wide table that the live detector, the alert pipeline and the web pages share.
ToneTable& tone_config_dict();

}  // namespace halvora
