/*
 * Holds the outputs in use and sends each event to those that want it. The detection loop's
 * watch_outputs duty looks for changes to the outputs file; a changed file is parsed and
 * use_config swaps in the new webhook senders and MQTT connection. The alert hooks turn pages and
 * recordings into events, and publish_event passes them on. All of this shares the configuration
 * and output lists under outputs_lock, which is released before events are sent or a broker
 * connection is opened or closed.
 */
#include "alerts/outputs.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "alerts/alert.hpp"
#include "alerts/alert_hooks.hpp"
#include "alerts/mqtt_output.hpp"
#include "alerts/output_events.hpp"
#include "alerts/webhook_output.hpp"
#include "core/logging.hpp"
#include "core/loop_duties.hpp"
#include "core/settings.hpp"

namespace halvora {

namespace fs = std::filesystem;

namespace {

constexpr double FILE_CHECK_SECONDS = 2.0;
constexpr std::uintmax_t MAX_FILE_BYTES = 1 << 20;

// What is compared to notice a change without reading the file. A missing file has the default
// values, so appearing and disappearing count as changes too.
struct FileStamp {
  bool exists = false;
  fs::file_time_type modified{};
  std::uintmax_t size = 0;
  bool operator==(const FileStamp&) const = default;
};

std::mutex outputs_lock;  // guards the four below
OutputsConfig current;
std::vector<std::shared_ptr<WebhookSender>> senders;
std::shared_ptr<MqttOutput> mqtt;
// Empty until the first look, so that look acts even when there is no file.
std::optional<FileStamp> last_stamp;

FileStamp stamp_of(const std::string& path) {
  // The error_code forms do not throw when the file vanishes between these calls.
  std::error_code ec;
  FileStamp stamp;
  if (!fs::is_regular_file(path, ec)) return stamp;
  stamp.exists = true;
  stamp.modified = fs::last_write_time(path, ec);
  stamp.size = fs::file_size(path, ec);
  return stamp;
}

std::string read_text(const std::string& path) {
  // Exactly 1 MiB (1048576 bytes) is still accepted. file_size throws if the file is gone, which
  // the caller logs like a parse error.
  if (fs::file_size(path) > MAX_FILE_BYTES) throw OutputsConfigError("the file is larger than 1 MiB");
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // Tests the input stream and not text: copying an empty file marks only text as failed, so an
  // empty file yields "".
  if (!in) throw OutputsConfigError("the file cannot be read");
  return text.str();
}

void use_config(const OutputsConfig& config) {
  std::vector<std::shared_ptr<WebhookSender>> next;
  std::shared_ptr<MqttOutput> retired_mqtt;
  bool new_mqtt = false;
  {
    std::lock_guard<std::mutex> guard(outputs_lock);
    // A target whose settings did not change keeps its sender (and the events it holds).
    for (const WebhookTarget& target : config.webhooks) {
      std::shared_ptr<WebhookSender> kept;
      for (const auto& s : senders)
        if (s->target() == target) kept = s;
      // Compared by settings, so editing one webhook leaves the senders of the others running with
      // their waiting events.
      next.push_back(kept ? kept : std::make_shared<WebhookSender>(target));
    }
    current = config;
    // next now holds the old list. It was declared outside the locked block, so senders no longer
    // used are released after the lock is.
    senders.swap(next);
    // Also true when no MQTT output exists, so one that could not be started is tried again at the
    // next change of the file.
    if (!mqtt || mqtt->settings() != config.mqtt) {
      retired_mqtt = std::move(mqtt);
      mqtt.reset();
      new_mqtt = !config.mqtt.host.empty();
    }
  }
  // The senders no longer in use finish what they hold, on their own threads; the broker's
  // connection is closed and opened without the lock.
  retired_mqtt.reset();
  if (!new_mqtt) return;
  try {
    auto output = std::make_shared<MqttOutput>(config.mqtt, current_settings().instance_id);
    std::lock_guard<std::mutex> guard(outputs_lock);
    mqtt = std::move(output);
  } catch (const std::exception& e) {
    HLV_ERROR("MQTT output not started: {}", e.what());
  }
}

std::string host_name() {
  char name[256] = {};
  // One byte is held back, so the zeroed buffer still ends the text when a long name is cut.
  if (gethostname(name, sizeof name - 1) != 0) return "localhost";
  return name;
}

}  // namespace

OutputsConfig outputs_config() {
  std::lock_guard<std::mutex> guard(outputs_lock);
  return current;
}

// Asked for with each audio block, so it copies two numbers instead of the whole configuration.
HealthLimits outputs_health_limits() {
  std::lock_guard<std::mutex> guard(outputs_lock);
  return {current.no_audio_seconds, current.stuck_tone_seconds};
}

void reload_outputs_config_if_changed() {
  const FileStamp stamp = stamp_of(OUTPUTS_FILE);
  {
    std::lock_guard<std::mutex> guard(outputs_lock);
    if (last_stamp && *last_stamp == stamp) return;
    // Noted before the file is read: a faulty file is reported once and not at each look, and a
    // change made during the reading shows as a new stamp next time.
    last_stamp = stamp;
  }
  if (!stamp.exists) {
    use_config(OutputsConfig{});
    HLV_INFO("Outputs: no {}; no webhooks, no MQTT", OUTPUTS_FILE);
    return;
  }
  try {
    // Reading and parsing finish before use_config touches anything, so an error leaves the
    // present outputs as they are.
    const OutputsConfig config = parse_outputs_config(read_text(OUTPUTS_FILE));
    if (config.webhooks_left_out > 0) {
      HLV_WARNING("Outputs: {} names more than {} webhooks; the first {} are used, {} left out", OUTPUTS_FILE,
                  MAX_WEBHOOKS, MAX_WEBHOOKS, config.webhooks_left_out);
    }
    use_config(config);
    HLV_INFO("Outputs: {} read, {} webhook(s){}{}", OUTPUTS_FILE, config.webhooks.size(),
             config.mqtt.host.empty() ? "" : fmt::format(", MQTT {}:{}", config.mqtt.host, config.mqtt.port),
             config.admin_email.empty() ? "" : ", health e-mails to " + config.admin_email);
  } catch (const std::exception& e) {
    HLV_ERROR("Error in outputs config: {} - the outputs in use stay", e.what());
  }
}

void publish_event(const nlohmann::json& event) {
  try {
    const std::string kind = event.at("event").get<std::string>();
    const std::vector<std::string> tone_sets = event_tone_sets(event);
    std::vector<std::shared_ptr<WebhookSender>> targets;
    std::shared_ptr<MqttOutput> broker;
    {
      // Only pointers are collected under the lock. Each copy keeps its output alive if the
      // configuration is replaced before the event is sent.
      std::lock_guard<std::mutex> guard(outputs_lock);
      for (const auto& s : senders)
        if (s->target().wants(kind, tone_sets)) targets.push_back(s);
      broker = mqtt;
    }
    if (targets.empty() && !broker) return;
    // Written out once, so each output gets the same text.
    const std::string body = event.dump();
    for (const auto& s : targets) s->send(kind, body);
    // The broker gets every kind of event; only webhooks are filtered by kind and tone set.
    if (broker) broker->send(kind, body);
  } catch (...) {
    HLV_EXCEPTION("Error publishing an event");
  }
}

// The configured address wins. Otherwise one is built from the host name, but only with remote
// access allowed; "" makes recording_event leave out the links.
std::string recordings_gui_address() {
  const OutputsConfig config = outputs_config();
  if (!config.gui_address.empty()) return config.gui_address;
  const Settings s = current_settings();
  if (s.allow_remote_access == 0) return "";
  return "http://" + host_name() + ":" + std::to_string(s.gui_remote_access_port);
}

void install_outputs(LoopDuties& duties) {
  // The first look is the detection loop's first cycle, once logging runs.
  duties.watch_outputs = [] {
    static auto last = std::chrono::steady_clock::time_point{};
    const auto now = std::chrono::steady_clock::now();
    // The duty runs far more often than the file needs checking, so calls within 2 s of the last
    // look return here.
    if (now - last < std::chrono::duration<double>(FILE_CHECK_SECONDS)) return;
    last = now;
    reload_outputs_config_if_changed();
  };

  // Starts from the hooks already set and replaces two of them, so others such as send_mail are
  // kept.
  AlertHooks hooks = alert_hooks();
  hooks.page_received = [](const ToneSet& record, double alert_time) {
    // The instance id is read for each event, so a changed setting shows in the next one.
    publish_event(page_event(record, alert_time, current_settings().instance_id));
  };
  hooks.recording_finished = [](const std::vector<std::string>& tone_sets, double duration_seconds,
                                const std::vector<std::string>& files, double time) {
    publish_event(recording_event(tone_sets, duration_seconds, files, recordings_gui_address(), time,
                                  current_settings().instance_id));
  };
  set_alert_hooks(std::move(hooks));
}

}  // namespace halvora
