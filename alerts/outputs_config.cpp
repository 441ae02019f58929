/*
 * Turns the text of the outputs file into one checked OutputsConfig, or throws OutputsConfigError
 * at the first value it cannot accept, so a caller gets a complete configuration or none.
 * parse_outputs_config walks the sections and hands the webhook and broker sections to readers of
 * their own, which fetch their text through text_option. Nothing is kept between calls. The
 * finished targets answer wants() when an event is to be handed out, by kind first and then by
 * tone set.
 */
#include "alerts/outputs_config.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>

#include "core/ini.hpp"
#include "core/text_case.hpp"

namespace halvora {

namespace {

// A text value: one line without control characters (tabs aside). The Outputs page writes
// every value on one line, and the values go into addresses, headers and topics; a value
// continued on an indented line, or ending in a form feed the file's dialect trims, would not
// read back the same from the page.
std::string text_option(const IniDocument& document, const std::string& section, const std::string& key) {
  std::string value = document.get(section, key);
  // The bytes are compared as unsigned: as signed chars, the bytes of a UTF-8 letter such as é
  // would be negative, fall below 0x20 and be refused.
  for (const unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f)
      throw OutputsConfigError("[" + section + "] " + key + " must be one line without control characters");
  }
  return value;
}

double seconds_option(const IniDocument& document, const std::string& key, double fallback) {
  if (!document.has_key(OUTPUTS_SECTION, key)) return fallback;
  const double value = document.get_double(OUTPUTS_SECTION, key);
  // A NaN would pass both comparisons, hence the isfinite test. The upper limit is 30 days, which
  // is 2592000 seconds.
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
  // The Outputs page writes the name back into a section header, where a bracket would end it.
  if (target.name.find_first_of("[]") != std::string::npos) throw OutputsConfigError(where + "the name must not hold [ or ]");
  if (!document.has_key(section, "url")) throw OutputsConfigError(where + "has no url");
  target.url = trimmed(text_option(document, section, "url"));
  if (ascii_lower(target.url).rfind("https://", 0) != 0 || target.url.size() <= 8 ||
      target.url.find_first_of(" \t\r\n") != std::string::npos) {
    throw OutputsConfigError(where + "url must be an https:// address");
  }
  if (document.has_key(section, "secret")) target.secret = text_option(document, section, "secret");
  if (document.has_key(section, "tone_sets")) target.tone_sets = split_list(text_option(document, section, "tone_sets"));
  // A missing key means all kinds, but a key that is there and names nothing, such as "events =
  // ,", gives an empty list and ends in the error after the loop. A kind named twice collapses in
  // the set.
  const std::vector<std::string> events =
      document.has_key(section, "events") ? split_list(ascii_lower(text_option(document, section, "events")))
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
  m.host = trimmed(text_option(document, MQTT_SECTION, "host"));
  if (m.host.empty() || m.host.find_first_of(" \t/") != std::string::npos) {
    throw OutputsConfigError(where + "host must be a host name or address");
  }
  if (document.has_key(MQTT_SECTION, "tls")) {
    const std::string tls = trimmed(text_option(document, MQTT_SECTION, "tls"));
    if (tls != "0" && tls != "1") throw OutputsConfigError(where + "tls must be 0 or 1");
    m.tls = tls == "1";
  }
  // tls has to be settled before this line, because the default port follows from it. A port key
  // then overrides either default: tls = 1 with port = 1883 stays at 1883.
  m.port = m.tls ? 8883 : 1883;
  if (document.has_key(MQTT_SECTION, "port")) {
    const long long port = document.get_int(MQTT_SECTION, "port");
    if (port < 1 || port > 65535) throw OutputsConfigError(where + "port must be 1 to 65535");
    m.port = static_cast<int>(port);
  }
  if (document.has_key(MQTT_SECTION, "username")) m.username = text_option(document, MQTT_SECTION, "username");
  if (document.has_key(MQTT_SECTION, "password")) m.password = text_option(document, MQTT_SECTION, "password");
  if (!m.password.empty() && m.username.empty()) throw OutputsConfigError(where + "a password needs a username");
  if (document.has_key(MQTT_SECTION, "topic_prefix")) {
    // "site/ /" loses the slash, the blank and the other slash and becomes "site"; a lone "/"
    // becomes empty and is refused below. A slash at the front stays.
    m.topic_prefix = trimmed(text_option(document, MQTT_SECTION, "topic_prefix"));
    // Trailing slashes go, and the blanks they leave at the end with them.
    while (!m.topic_prefix.empty() && std::string_view("/ \t").find(m.topic_prefix.back()) != std::string_view::npos)
      m.topic_prefix.pop_back();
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
  // An empty list on either side means no restriction, which also lets health events through.
  // Otherwise one shared name is enough, compared exactly: a target for A and B takes an event
  // about B and C, but not one about C alone.
  if (tone_sets.empty() || event_tone_sets.empty()) return true;
  return std::any_of(event_tone_sets.begin(), event_tone_sets.end(), [&](const std::string& t) {
    return std::find(tone_sets.begin(), tone_sets.end(), t) != tone_sets.end();
  });
}

std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> items;
  std::size_t start = 0;
  // The <= gives the text after the last comma its turn, even when it is empty. "a, ,b," yields
  // "a", a blank, "b" and, at start 6 of size 6, an empty piece; the two empty ones are dropped,
  // leaving a and b.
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
        config.admin_email = trimmed(text_option(document, OUTPUTS_SECTION, "admin_email"));
      if (document.has_key(OUTPUTS_SECTION, "gui_address")) {
        config.gui_address = trimmed(text_option(document, OUTPUTS_SECTION, "gui_address"));
        while (!config.gui_address.empty() && config.gui_address.back() == '/') config.gui_address.pop_back();
        const std::string lower = ascii_lower(config.gui_address);
        if (!config.gui_address.empty() && lower.rfind("http://", 0) != 0 && lower.rfind("https://", 0) != 0) {
          throw OutputsConfigError("[Outputs] gui_address must begin with http:// or https://");
        }
        // The recordings' addresses begin with it.
        if (config.gui_address.find_first_of(" \t") != std::string::npos)
          throw OutputsConfigError("[Outputs] gui_address must be an address without blanks");
      }
      config.no_audio_seconds = seconds_option(document, "no_audio_seconds", DEFAULT_NO_AUDIO_SECONDS);
      config.stuck_tone_seconds = seconds_option(document, "stuck_tone_seconds", DEFAULT_STUCK_TONE_SECONDS);
    }
    for (const std::string& section : document.sections()) {
      if (section.rfind(WEBHOOK_SECTION_PREFIX, 0) == 0) {
        // Sections past the limit are counted without being read, so a mistake in one of them does
        // not fail the file. With 18 webhook sections, 16 are used and the count is 2.
        if (config.webhooks.size() >= MAX_WEBHOOKS) {
          ++config.webhooks_left_out;
          continue;
        }
        WebhookTarget target = webhook_from(document, section);
        // Names differ once trimmed: the page tells the webhooks (and their kept secrets) apart
        // by name and writes each under "[Webhook <name>]".
        for (const WebhookTarget& other : config.webhooks) {
          if (other.name == target.name)
            throw OutputsConfigError("[" + section + "] another webhook has the name \"" + target.name + "\"");
        }
        config.webhooks.push_back(std::move(target));
      } else if (section == MQTT_SECTION) {
        config.mqtt = mqtt_from(document);
      } else if (section != OUTPUTS_SECTION) {
        // An unknown section fails the whole file, so that a misspelt heading is reported instead
        // of its settings being silently ignored.
        throw OutputsConfigError("[" + section + "] is none of [Outputs], [MQTT] and [Webhook <name>]");
      }
    }
    return config;
  } catch (const IniError& e) {
    throw OutputsConfigError(e.what());
  }
}

}  // namespace halvora
