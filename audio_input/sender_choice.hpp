// Which sender the network input takes audio from. A receiver hears one sender at a time: the
// first one heard (among the allowed senders, when udp_audio_allowed_senders names any) is
// taken and held while it keeps sending; another is taken only once the held one has sent
// nothing for SENDER_HOLD_S. Datagrams of every other sender are dropped on arrival.
//
// The rules here are pure: a sender and the time come in, a verdict goes out. The sources call
// them under a lock of their own and do the logging.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "core/sender_list.hpp"

namespace halvora {

// Seconds of silence (no datagram at all) after which the held sender is let go. A live feed
// sends every 10-60 ms, so 3 s is 50 or more missing datagrams in a row: no jitter, busy
// sender or short network stall comes near it, and a flood waiting for a gap cannot take the
// input from a sender that is still there. A sender that restarts on a new source port, or a
// standby sender taking over, is heard 3 s after the old one stopped at worst.
inline constexpr double SENDER_HOLD_S = 3.0;

enum class SenderVerdict {
  Held,         // from the held sender: taken
  Taken,        // a new sender, now held: taken
  NotListed,    // not on the allow-list: dropped
  AnotherHeld,  // another sender is held and still sending: dropped
  OtherHost,    // (RTP) the other port holds a sender on another host: dropped
};

inline bool taken(SenderVerdict v) { return v == SenderVerdict::Held || v == SenderVerdict::Taken; }

struct SenderDecision {
  SenderVerdict verdict = SenderVerdict::NotListed;
  // Taken: the sender let go for this one, if any. AnotherHeld: the held sender.
  std::optional<SenderAddress> other;
  // Taken after a silence: how long the sender let go had been silent.
  double silent_s = 0;
  // OtherHost: the host the other port holds.
  std::uint32_t other_host = 0;
};

class SenderChoice {
 public:
  explicit SenderChoice(std::vector<AllowedSender> allowed = {}, double hold_s = SENDER_HOLD_S)
      : allowed_(std::move(allowed)), hold_s_(hold_s) {}

  // The verdict on a datagram from `from` at `now` (seconds, any steady clock). With
  // `required_host`, a new sender is taken only from that address.
  SenderDecision choose(const SenderAddress& from, double now,
                        std::optional<std::uint32_t> required_host = std::nullopt);
  // The sender held at `now`, unless it has been silent for the hold time.
  std::optional<SenderAddress> held(double now) const;
  bool has_allow_list() const { return !allowed_.empty(); }

 private:
  bool listed(const SenderAddress& from) const;

  std::vector<AllowedSender> allowed_;
  double hold_s_;
  std::optional<SenderAddress> held_;
  double last_heard_ = 0;
};

// The console and radio ports of an RTP input. Each port takes one sender of its own (a port
// never mixes two streams), and the console keeps its precedence over the radio. Without an
// allow-list, the two ports also take their senders from one host: while one port holds a
// sender, the other takes a new sender only from that sender's address. So a stranger on the
// LAN cannot take the idle console port and silence the radio; the console's precedence stays
// a rule between the two streams of one dispatch system. An allow-list names trusted senders:
// each port then takes any of them (a site whose console and radio audio come from two
// machines lists both).
class PortPairChoice {
 public:
  enum Port { CONSOLE = 0, RADIO = 1 };

  explicit PortPairChoice(std::vector<AllowedSender> allowed = {}, double hold_s = SENDER_HOLD_S)
      : ports_{SenderChoice(allowed, hold_s), SenderChoice(allowed, hold_s)} {}

  SenderDecision choose(Port port, const SenderAddress& from, double now);
  std::optional<SenderAddress> held(Port port, double now) const { return ports_[port].held(now); }

 private:
  SenderChoice ports_[2];
};

// One warning per ignored sender per REPORT_INTERVAL_S at most, each with the number of its
// datagrams dropped since the previous one. At most MAX_TRACKED senders are followed at once;
// datagrams of further senders are reported together, as from "other senders".
class IgnoredSenders {
 public:
  static constexpr double REPORT_INTERVAL_S = 60.0;
  static constexpr std::size_t MAX_TRACKED = 64;

  struct Report {
    std::optional<SenderAddress> sender;  // nullopt: the other senders, together
    long datagrams = 0;                   // since the previous report (this one included)
    bool first = false;                   // the first report of this sender
  };
  // Counts one dropped datagram of `from`; a report when a line is due.
  std::optional<Report> note(const SenderAddress& from, double now);
  std::size_t tracked() const { return entries_.size(); }

 private:
  struct Entry {
    double last_line = 0;
    bool reported = false;
    long pending = 0;
  };
  std::optional<Report> count(Entry& entry, std::optional<SenderAddress> sender, double now);

  std::map<SenderAddress, Entry> entries_;
  Entry others_;
};

}  // namespace halvora
