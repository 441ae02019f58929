/*
 * Judges each datagram's sender and thins out the warnings about refused ones. choose tests in a
 * fixed order: allow-list, live holder, required host, returning holder, takeover. PortPairChoice
 * first derives the required host from the partner port, then asks the port's own choice. Nothing
 * here locks or reads a clock, so callers serialize the calls and pass times from one steady
 * clock.
 */
#include "audio_input/sender_choice.hpp"

#include <algorithm>

namespace halvora {

bool SenderChoice::listed(const SenderAddress& from) const {
  return allowed_.empty() || std::any_of(allowed_.begin(), allowed_.end(),
                                         [&](const AllowedSender& a) { return a.matches(from); });
}

// Expiry does not clear held_, so choose can still recognise a returning holder or name the one
// let go. With a 3 s hold and a last datagram at 10.0, the sender is held at 12.9 but not at 13.0.
std::optional<SenderAddress> SenderChoice::held(double now) const {
  if (held_ && now - last_heard_ < hold_s_) return held_;
  return std::nullopt;
}

SenderDecision SenderChoice::choose(const SenderAddress& from, double now,
                                    std::optional<std::uint32_t> required_host) {
  SenderDecision d;
  if (!listed(from)) {
    d.verdict = SenderVerdict::NotListed;
    return d;
  }
  const bool live = held(now).has_value();
  if (live && *held_ == from) {
    last_heard_ = now;
    d.verdict = SenderVerdict::Held;
    return d;
  }
  if (live) {
    d.verdict = SenderVerdict::AnotherHeld;
    d.other = held_;
    return d;
  }
  // Reached only without a live holder, so the partner port can never cut off a sender that is
  // still sending.
  if (required_host && from.address != *required_host) {
    d.verdict = SenderVerdict::OtherHost;
    d.other_host = *required_host;
    return d;
  }
  if (held_ && *held_ == from) {  // back after a silence, and nobody took its place
    last_heard_ = now;
    d.verdict = SenderVerdict::Held;
    return d;
  }
  d.verdict = SenderVerdict::Taken;
  d.other = held_;
  if (held_) d.silent_s = now - last_heard_;
  held_ = from;
  last_heard_ = now;
  return d;
}

SenderDecision PortPairChoice::choose(Port port, const SenderAddress& from, double now) {
  SenderChoice& mine = ports_[port];
  std::optional<std::uint32_t> required_host;
  if (!mine.has_allow_list()) {
    if (const auto partner = ports_[port == CONSOLE ? RADIO : CONSOLE].held(now))
      required_host = partner->address;
  }
  return mine.choose(from, now, required_host);
}

std::optional<IgnoredSenders::Report> IgnoredSenders::count(Entry& entry,
                                                            std::optional<SenderAddress> sender,
                                                            double now) {
  ++entry.pending;
  // A time before last_line also reports, instead of staying quiet until the clock catches up.
  // Drops at 0, 10 and 61 s give a report of 1 at 0 and of 2 at 61.
  if (entry.reported && now >= entry.last_line && now - entry.last_line < REPORT_INTERVAL_S)
    return std::nullopt;
  Report report{sender, entry.pending, !entry.reported};
  entry.reported = true;
  entry.last_line = now;
  entry.pending = 0;
  return report;
}

std::optional<IgnoredSenders::Report> IgnoredSenders::note(const SenderAddress& from, double now) {
  auto it = entries_.find(from);
  if (it == entries_.end()) {
    // Full: senders not reported for a whole interval are let go (the few datagrams they sent
    // since their last line go unreported).
    if (entries_.size() >= MAX_TRACKED)
      std::erase_if(entries_, [&](const auto& e) { return now - e.second.last_line >= REPORT_INTERVAL_S; });
    // others_ lives outside the map, so the overflow adds no entry.
    if (entries_.size() >= MAX_TRACKED) return count(others_, std::nullopt, now);
    it = entries_.emplace(from, Entry{}).first;
  }
  return count(it->second, from, now);
}

}  // namespace halvora
