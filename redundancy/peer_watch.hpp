// Heartbeat and peer watch through the instance tracking file on the file server: one line per
// instance, "{alias}\t{last heartbeat}[\t1]\n", the mark "1" meaning that a down e-mail for that
// instance has been sent. Each pass renews this instance's line, reports every peer silent for
// longer than redundant_down_alert_time once, and announces this instance's own return when it
// finds its line marked.
#pragma once

#include <string>
#include <vector>

#include "redundancy/redundancy_config.hpp"

namespace halvora {

struct PeerMail {
  std::string subject;
  std::string body;
  bool down = false;  // false: the back-up e-mail of this instance
};

struct PeerWatchPass {
  std::vector<std::string> lines;  // the new content of the file
  std::vector<PeerMail> mails;     // to send to the administrator
};

// One pass over the file's lines at time `now`. Throws std::invalid_argument when a line's time
// is not a number (nothing may then be written).
PeerWatchPass next_instance_lines(const std::vector<std::string>& lines, const std::string& alias, double now,
                                  double down_alert_time);

// One pass of heartbeat and peer check against the file server: read, decide, write, then the
// e-mails. Never throws.
void redundant_HLV_check(const RedundancyConfig& config);

}  // namespace halvora
