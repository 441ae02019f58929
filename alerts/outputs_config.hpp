// "outputs.cfg" in the working folder: where pages, recordings and health changes are published
// besides e-mail. The same INI dialect as the settings file:
//
//   [Outputs]
//   admin_email = chief@example.org      ; health e-mails (none when empty)
//   gui_address = http://station4:8080   ; the GUI as others reach it (recordings' addresses)
//   no_audio_seconds = 120               ; no audio this long is a health fault (0: never)
//   stuck_tone_seconds = 60              ; one tone held this long is a health fault (0: never)
//
//   [Webhook dispatch board]             ; up to MAX_WEBHOOKS sections "Webhook <name>"
//   url = https://hooks.example.org/halvora
//   secret = long-random-text            ; signs each body (optional)
//   tone_sets = Station 1 All Call, County Fire Longtone   ; only these (optional)
//   events = page, recording, health     ; the default: all three
//
//   [MQTT]                               ; optional: one broker
//   host = broker.example.org
//   port = 8883                          ; default 1883, 8883 with tls
//   tls = 1                              ; verified against cacert.pem
//   username = halvora
//   password = secret
//   topic_prefix = halvora               ; topics <prefix>/<instance>/<event> and .../status
#pragma once

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/program_files.hpp"

namespace halvora {

inline constexpr const char* OUTPUTS_SECTION = "Outputs";
inline constexpr const char* WEBHOOK_SECTION_PREFIX = "Webhook ";
inline constexpr const char* MQTT_SECTION = "MQTT";
inline constexpr double DEFAULT_NO_AUDIO_SECONDS = 120;
inline constexpr double DEFAULT_STUCK_TONE_SECONDS = 60;
// Each webhook has a thread and a queue of its own. A station feeds a handful of receivers (a
// dispatch board, a chat, a phone-alerting service, a dashboard, a spare); 16 leaves room for
// several times that while the threads and the events they may hold stay few.
inline constexpr std::size_t MAX_WEBHOOKS = 16;

// The event kinds every output knows.
inline const std::set<std::string>& output_event_kinds() {
  static const std::set<std::string> kinds{"page", "recording", "health"};
  return kinds;
}

struct WebhookTarget {
  std::string name;  // the section's name after "Webhook "
  std::string url;   // https:// only
  std::string secret;
  std::vector<std::string> tone_sets;  // empty: every tone set
  std::set<std::string> events;        // never empty

  // Whether an event of `kind` about `tone_sets` (none for health events) goes to this target.
  bool wants(const std::string& kind, const std::vector<std::string>& event_tone_sets) const;
  bool operator==(const WebhookTarget&) const = default;
};

struct MqttSettings {
  std::string host;  // empty: no MQTT
  int port = 1883;
  bool tls = false;
  std::string username;
  std::string password;
  std::string topic_prefix = "halvora";
  bool operator==(const MqttSettings&) const = default;
};

struct OutputsConfig {
  std::string admin_email;
  std::string gui_address;
  double no_audio_seconds = DEFAULT_NO_AUDIO_SECONDS;
  double stuck_tone_seconds = DEFAULT_STUCK_TONE_SECONDS;
  std::vector<WebhookTarget> webhooks;      // at most MAX_WEBHOOKS
  std::size_t webhooks_left_out = 0;         // the webhook sections after the first MAX_WEBHOOKS
  MqttSettings mqtt;
  bool operator==(const OutputsConfig&) const = default;
};

// A file the station cannot use: the message names the section and key.
struct OutputsConfigError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Throws OutputsConfigError (the INI dialect's own errors are turned into it). Every text value
// is one line without control characters (tabs aside), and each webhook has a name of its own
// without brackets: as the Outputs page writes them back. Only the first MAX_WEBHOOKS webhook
// sections are read; the others are counted in webhooks_left_out.
OutputsConfig parse_outputs_config(const std::string& text);

// A comma-separated list, each item trimmed, empty items dropped.
std::vector<std::string> split_list(const std::string& text);

}  // namespace halvora
