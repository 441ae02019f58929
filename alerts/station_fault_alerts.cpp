/*
 * Reports changes in the station's configuration faults to people and to other systems. Each pass
 * compares the standing faults with those last announced, under a lock, and turns the differences
 * into Change entries. These go to the status line, the event outputs and, if an address is set,
 * the administrator's mailbox, while the full standing list goes out as one event. Installing it
 * hooks the pass onto an existing loop duty.
 */
#include "alerts/station_fault_alerts.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "alerts/alert_hooks.hpp"
#include "alerts/output_events.hpp"
#include "alerts/outputs.hpp"
#include "alerts/task_pool.hpp"
#include "alerts/template_tags.hpp"
#include "core/clock.hpp"
#include "core/events.hpp"
#include "core/logging.hpp"
#include "core/loop_duties.hpp"
#include "core/settings.hpp"
#include "core/station_faults.hpp"

namespace halvora {

namespace {

constexpr const char* HEALTH_SOURCE = "configuration";

// A fault that is new or has a new text, or, with mended set, one that no longer stands.
struct Change {
  StationFault fault;
  bool mended = false;

  // The health event's reason: the banner, or what was mended.
  std::string reason() const {
    if (!mended) return fault.banner();
    return fault.source + (fault.subject.empty() ? "" : ": " + fault.subject) + " is mended";
  }
  std::string headline() const {
    return (mended ? "Configuration mended: " : "Configuration fault: ") + reason();
  }
};

std::mutex announce_lock;  // guards the two below
std::uint64_t announced_version = 0;
// The faults as last reported; what is missing from them or differs is the next change.
std::vector<StationFault> announced;

// Matches by place and not by text, so a reworded fault is found again. The pointer is into the
// given vector, and null means no match.
const StationFault* find_place(const std::vector<StationFault>& faults, const StationFault& f) {
  for (const StationFault& candidate : faults)
    if (candidate.same_place(f)) return &candidate;
  return nullptr;
}

// What changed between what was reported and what stands now; nothing when nothing did.
std::vector<Change> changes_since_last_look(std::vector<StationFault>& standing) {
  StationFaults& faults = station_faults();
  std::lock_guard<std::mutex> guard(announce_lock);
  // Read before the list: a fault added in between is then at worst looked at twice, and the
  // second look finds it already announced.
  const std::uint64_t version = faults.version();
  if (version == announced_version) return {};
  standing = faults.list();
  std::vector<Change> changes;
  for (const StationFault& f : standing) {
    const StationFault* before = find_place(announced, f);
    // A changed text at the same place counts as a fault again, with no "mended" for the old one.
    if (!before || before->text != f.text) changes.push_back({f, false});
  }
  for (const StationFault& f : announced)
    if (!find_place(standing, f)) changes.push_back({f, true});
  // Recorded before anything is delivered, so another caller finds the version unchanged and
  // doesn't report the same changes.
  announced = standing;
  announced_version = version;
  return changes;
}

void mail_administrator(const std::vector<Change>& changes, const std::string& instance_id,
                        const std::string& when) {
  const std::string to = outputs_config().admin_email;
  const auto send_mail = alert_hooks().send_mail;
  if (to.empty() || !send_mail) return;
  std::string subject;
  if (changes.size() == 1) {
    const Change& c = changes.front();
    subject = instance_id + " Halvora configuration " + (c.mended ? "mended" : "fault") + ": " +
              c.reason();
  } else {
    std::size_t mended = 0;
    for (const Change& c : changes) mended += c.mended ? 1 : 0;
    // Three changes with one mended read "2 fault(s), 1 mended".
    subject = fmt::format("{} Halvora configuration: {} fault(s), {} mended", instance_id,
                          changes.size() - mended, mended);
  }
  std::string body;
  for (const Change& c : changes) body += c.headline() + "\n";
  body += "at " + when + "\n";
  // The task gets copies of everything it uses, as it may run after this function has returned.
  run_async("send_configuration_email",
            [send_mail, to, subject, body] { send_mail(to, subject, body); });
}

}  // namespace

void announce_station_fault_changes() {
  std::vector<StationFault> standing;
  const std::vector<Change> changes = changes_since_last_look(standing);
  if (changes.empty()) return;

  const double now = unix_time();
  const std::string when = people_time_text(now);
  const std::string instance_id = current_settings().instance_id;
  for (const Change& c : changes) {
    // The readers logged each fault as a WARNING when they found it.
    if (c.mended) HLV_INFO("{}", c.headline());
    try_emit_status_line(c.headline() + " at " + when + "\n");
    publish_event(health_event(c.mended, c.reason(), now, instance_id, HEALTH_SOURCE));
  }
  // A failure to send the list is logged and goes no further, so the administrator still gets the
  // e-mail.
  try {
    emit_event("station_faults", {{"faults", station_faults_json(standing)}});
  } catch (...) {
    HLV_EXCEPTION("Error sending station_faults");
  }
  mail_administrator(changes, instance_id, when);
}

void install_station_fault_alerts(LoopDuties& duties) {
  // The duty set so far is kept and runs first, so a fault it records can be announced in the same
  // pass.
  auto watch_outputs = std::move(duties.watch_outputs);
  duties.watch_outputs = [watch_outputs] {
    if (watch_outputs) watch_outputs();
    announce_station_fault_changes();
  };
}

}  // namespace halvora
