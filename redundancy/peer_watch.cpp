#include "redundancy/peer_watch.hpp"

#include <climits>
#include <cmath>
#include <exception>
#include <stdexcept>

#include "alerts/send_mail.hpp"
#include "alerts/template_tags.hpp"
#include "core/clock.hpp"
#include "core/logging.hpp"
#include "core/number_text.hpp"
#include "redundancy/remote_file.hpp"
#include "redundancy/tracking_file.hpp"

namespace halvora {

PeerWatchPass next_instance_lines(const std::vector<std::string>& lines, const std::string& alias, double now,
                                  double down_alert_time) {
  PeerWatchPass pass;
  const std::string own = tracking_field(alias);
  if (lines.empty()) {
    HLV_DEBUG("empty file, adding this entry");
    pass.lines.push_back(tracking_line(own, now));
    return pass;
  }
  bool own_seen = false;
  for (const std::string& line : lines) {
    if (line.find('\t') == std::string::npos) continue;
    const std::vector<std::string> fields = tracking_fields(line);
    const std::optional<double> time = parse_decimal(fields[1]);
    if (!time || !std::isfinite(*time)) {
      throw std::invalid_argument("the time \"" + fields[1] + "\" of " + fields[0] + " is not a number");
    }
    double mark = 0;
    if (fields.size() > 2) {
      if (const std::optional<double> value = parse_decimal(fields[2]); value && !std::isnan(*value)) mark = *value;
    }
    if (mark != 0) HLV_DEBUG("notification for {} already sent", fields[0]);

    if (fields[0] == own) {
      HLV_DEBUG("found a duplicate for {} at {}", fields[0], fields[1]);
      if (mark != 0) {
        pass.mails.push_back({alias + " Halvora back up ", "Halvora instance " + alias + " is back online.", false});
      }
      // This instance's line once, renewed and without a mark.
      if (!own_seen) pass.lines.push_back(tracking_line(own, now));
      own_seen = true;
    } else if (now - *time > down_alert_time && mark == 0) {
      // Whole minutes; a time from a damaged file far in the past gives the largest count
      // rather than a number that does not fit.
      const double silent_minutes = std::floor((now - *time) / 60);
      const long long minutes = silent_minutes < 9.2e18 ? static_cast<long long>(silent_minutes) : LLONG_MAX;
      // The name as an instance writes it (a line break or tab from a damaged file becomes a
      // blank): it goes into a subject, a log line and a one-line text.
      const std::string peer = tracking_field(fields[0]);
      pass.mails.push_back({peer + " Halvora down ",
                            "Halvora instance " + peer + " has not been heard from for " +
                                std::to_string(minutes) + " minutes",
                            true});
      pass.lines.push_back(fields[0] + "\t" + fields[1] + "\t1\n");
    } else {
      pass.lines.push_back(line.back() == '\n' ? line : line + "\n");
    }
  }
  if (!own_seen) pass.lines.push_back(tracking_line(own, now));
  return pass;
}

void redundant_HLV_check(const RedundancyConfig& config) {
  try {
    const double now = unix_time();
    HLV_INFO("checking {} on {} at {}", config.HLV_tracking_file, config.ftp_server, people_time_text(now));
    const std::vector<std::string> lines = read_remote_file(config, config.HLV_tracking_file);
    HLV_DEBUG("HLV tracking file content: {}", joined_lines(lines));
    const PeerWatchPass pass =
        next_instance_lines(lines, config.redundant_instance_alias, now, config.redundant_down_alert_time);
    HLV_DEBUG("Appending to HLV tracking file: {}", joined_lines(pass.lines));
    if (!write_remote_file(config, config.HLV_tracking_file, pass.lines)) {
      HLV_ERROR("Failed to write HLV tracking file to remote server");
    }
    // The heartbeat is written first: an e-mail that takes its retries must not make this
    // instance look silent to the others.
    for (const PeerMail& mail : pass.mails) {
      if (mail.down) {
        HLV_WARNING("{}", mail.body);
      } else {
        HLV_INFO("{}", mail.body);
      }
      send_mail(config.redundant_admin_email, mail.subject, mail.body);  // logs its own failure
    }
  } catch (...) {
    HLV_EXCEPTION("Error in redundant_HLV_check");
  }
}

}  // namespace halvora
