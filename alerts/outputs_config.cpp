#include "alerts/outputs_config.hpp"

#include <algorithm>
#include <cmath>

#include "core/ini.hpp"
#include "core/text_case.hpp"

namespace halvora {

namespace {

double seconds_option(const IniDocument& document, const std::string& key, double fallback) {
  if (!document.has_key(OUTPUTS_SECTION, key)) return fallback;
  const double value = document.get_double(OUTPUTS_SECTION, key);
  if (!std::isfinite(value) || value < 0 || value > 30 * 86400.0) {
    throw OutputsConfigError(std::string("[Outputs] ") + key + " must be a number of seconds (0: off)");
  }
  return value;
}

WebhookTarget webhook_from(const IniDocument& document, const std::string& section) {
  WebhookTarget target;
  target.name = trimmed(section.substr(std::string(WEBHOOK_SECTION_PREFIX).size()));
  const std::string where = "[" + section + "] ";
  if (target.name.empty()) throw OutputsConfigError(where + "needs a name after \"Webhook\"");
  if (!document.has_key(section, "url")) throw OutputsConfigError(where + "has no url");
  target.url = trimmed(document.get(section, "url"));
  if (ascii_lower(target.url).rfind("https://", 0) != 0 || target.url.size() <= 8 ||
      target.url.find_first_of(" \t\r\n") != std::string::npos) {
    throw OutputsConfigError(where + "url must be an https:// address");
  }
  if (document.has_key(section, "secret")) target.secret = document.get(section, "secret");
  if (document.has_key(section, "tone_sets")) target.tone_sets = split_list(document.get(section, "tone_sets"));
  const std::vector<std::string> events =
      document.has_key(section, "events") ? split_list(ascii_lower(document.get(section, "events")))
                                          : std::vector<std::string>(output_event_kinds().begin(),
                                                                     output_event_kinds().end());
  for (const std::string& kind : events) {
    if (!output_event_kinds().count(kind)) {
      throw OutputsConfigError(where + "events: \"" + kind + "\" is none of page, recording, health");
    }
    target.events.insert(kind);
  }
  if (target.events.empty()) throw OutputsConfigError(where + "events names no event");
  return target;
}

MqttSettings mqtt_from(const IniDocument& document) {
  MqttSettings m;
  const std::string where = "[MQTT] ";
  if (!document.has_key(MQTT_SECTION, "host")) throw OutputsConfigError(where + "has no host");
  m.host = trimmed(document.get(MQTT_SECTION, "host"));
  if (m.host.empty() || m.host.find_first_of(" \t/") != std::string::npos) {
    throw OutputsConfigError(where + "host must be a host name or address");
  }
  if (document.has_key(MQTT_SECTION, "tls")) {
    const std::string tls = trimmed(document.get(MQTT_SECTION, "tls"));
    if (tls != "0" && tls != "1") throw OutputsConfigError(where + "tls must be 0 or 1");
    m.tls = tls == "1";
  }
  m.port = m.tls ? 8883 : 1883;
  if (document.has_key(MQTT_SECTION, "port")) {
    const long long port = document.get_int(MQTT_SECTION, "port");
    if (port < 1 || port > 65535) throw OutputsConfigError(where + "port must be 1 to 65535");
    m.port = static_cast<int>(port);
  }
  if (document.has_key(MQTT_SECTION, "username")) m.username = document.get(MQTT_SECTION, "username");
  if (document.has_key(MQTT_SECTION, "password")) m.password = document.get(MQTT_SECTION, "password");
  if (!m.password.empty() && m.username.empty()) throw OutputsConfigError(where + "a password needs a username");
  if (document.has_key(MQTT_SECTION, "topic_prefix")) {
    m.topic_prefix = trimmed(document.get(MQTT_SECTION, "topic_prefix"));
    while (!m.topic_prefix.empty() && m.topic_prefix.back() == '/') m.topic_prefix.pop_back();
    if (m.topic_prefix.empty() || m.topic_prefix.find_first_of("+#") != std::string::npos ||
        m.topic_prefix.front() == '$') {
      throw OutputsConfigError(where + "topic_prefix must be a topic without + or # (and not begin with $)");
    }
  }
  return m;
}

}  // namespace

bool WebhookTarget::wants(const std::string& kind, const std::vector<std::string>& event_tone_sets) const {
  if (!events.count(kind)) return false;
  if (tone_sets.empty() || event_tone_sets.empty()) return true;
  return std::any_of(event_tone_sets.begin(), event_tone_sets.end(), [&](const std::string& t) {
    return std::find(tone_sets.begin(), tone_sets.end(), t) != tone_sets.end();
  });
}

std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> items;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    std::string item = trimmed(text.substr(start, comma - start));
    if (!item.empty()) items.push_back(std::move(item));
    start = comma + 1;
  }
  return items;
}

OutputsConfig parse_outputs_config(const std::string& text) {
  try {
    const IniDocument document = IniDocument::parse(text, OUTPUTS_FILE);
    OutputsConfig config;
    if (document.has_section(OUTPUTS_SECTION)) {
      if (document.has_key(OUTPUTS_SECTION, "admin_email"))
        config.admin_email = trimmed(document.get(OUTPUTS_SECTION, "admin_email"));
      if (document.has_key(OUTPUTS_SECTION, "gui_address")) {
        config.gui_address = trimmed(document.get(OUTPUTS_SECTION, "gui_address"));
        while (!config.gui_address.empty() && config.gui_address.back() == '/') config.gui_address.pop_back();
        const std::string lower = ascii_lower(config.gui_address);
        if (!config.gui_address.empty() && lower.rfind("http://", 0) != 0 && lower.rfind("https://", 0) != 0) {
          throw OutputsConfigError("[Outputs] gui_address must begin with http:// or https://");
        }
      }
      config.no_audio_seconds = seconds_option(document, "no_audio_seconds", DEFAULT_NO_AUDIO_SECONDS);
      config.stuck_tone_seconds = seconds_option(document, "stuck_tone_seconds", DEFAULT_STUCK_TONE_SECONDS);
    }
    for (const std::string& section : document.sections()) {
      if (section.rfind(WEBHOOK_SECTION_PREFIX, 0) == 0) {
        config.webhooks.push_back(webhook_from(document, section));
      } else if (section == MQTT_SECTION) {
        config.mqtt = mqtt_from(document);
      } else if (section != OUTPUTS_SECTION) {
        throw OutputsConfigError("[" + section + "] is none of [Outputs], [MQTT] and [Webhook <name>]");
      }
    }
    return config;
  } catch (const IniError& e) {
    throw OutputsConfigError(e.what());
  }
}

}  // namespace halvora
