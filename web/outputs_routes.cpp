/*
 * Shows the outputs configuration as a form and turns a posted form back into the text of the
 * configuration file. A save runs in a fixed order: reload the stored configuration, build the
 * text with the stored secrets put back, parse that text as a check, replace the file, then reload
 * it. Anything refused before the replacement leaves the file as it was. Secrets leave here only
 * as a placeholder, and the same placeholder coming back means "keep the stored one".
 */
#include "web/outputs_routes.hpp"

#include <filesystem>

#include "alerts/outputs.hpp"
#include "alerts/outputs_config.hpp"
#include "core/logging.hpp"
#include "core/safe_file.hpp"
#include "web/config_routes.hpp"
#include "web/http_server.hpp"

namespace halvora::web {

namespace {

// An unset secret stays empty, so the page can tell "none" from "one is stored".
std::string masked(const std::string& secret) { return secret.empty() ? "" : PASSWORD_PLACEHOLDER; }

}  // namespace

// Uses the member names that outputs_file_text reads, so a form fetched from here can be posted
// back unchanged.
nlohmann::json outputs_form(const OutputsConfig& c) {
  nlohmann::json webhooks = nlohmann::json::array();
  for (const WebhookTarget& t : c.webhooks) {
    webhooks.push_back({{"name", t.name}, {"url", t.url}, {"secret", masked(t.secret)},
                        {"tone_sets", t.tone_sets}, {"events", t.events}});
  }
  return {{"admin_email", c.admin_email},
          {"gui_address", c.gui_address},
          {"no_audio_seconds", c.no_audio_seconds},
          {"stuck_tone_seconds", c.stuck_tone_seconds},
          {"mqtt",
           {{"host", c.mqtt.host}, {"port", c.mqtt.port}, {"tls", c.mqtt.tls}, {"username", c.mqtt.username},
            {"password", masked(c.mqtt.password)}, {"topic_prefix", c.mqtt.topic_prefix}}},
          {"webhooks", webhooks}};
}

namespace {

// Absent and null both read as empty text; any other type that is not text is refused.
std::string text_of(const nlohmann::json& form, const char* key) {
  const auto found = form.find(key);
  if (found == form.end() || found->is_null()) return "";
  if (!found->is_string()) throw BadRequest(std::string(key) + " must be text");
  return found->get<std::string>();
}

// Number fields may come as a JSON number or as the text of an input box: 30 and "30" both give
// 30. Text is passed on unchecked here; parse_outputs_config judges it once the file text is
// complete.
std::string number_text(const nlohmann::json& form, const char* key) {
  const auto found = form.find(key);
  if (found == form.end() || found->is_null()) return "";
  if (found->is_number()) return found->dump();
  if (found->is_string()) return found->get<std::string>();
  throw BadRequest(std::string(key) + " must be a number");
}

// Accepts a list or text that is already joined: ["a", "b"] gives "a, b". A value that is neither,
// such as null, counts as an empty list.
std::string list_text(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (!value.is_array()) return "";
  std::string text;
  for (const auto& item : value) {
    if (!item.is_string()) throw BadRequest("lists hold text only");
    text += (text.empty() ? "" : ", ") + item.get<std::string>();
  }
  return text;
}

}  // namespace

std::string outputs_file_text(const nlohmann::json& form, const OutputsConfig& stored) {
  if (!form.is_object()) throw BadRequest("The request body is not a JSON object");
  // A line break inside a value would start a new line of the file, which could then be read as
  // another key or section, so it is refused before anything is added.
  auto line = [](const std::string& key, const std::string& value) {
    if (value.find_first_of("\r\n") != std::string::npos) throw OutputsConfigError(key + " must be one line");
    return key + " = " + ini_literal(value) + "\n";
  };
  std::string text = "[Outputs]\n";
  text += line("admin_email", text_of(form, "admin_email"));
  text += line("gui_address", text_of(form, "gui_address"));
  for (const char* key : {"no_audio_seconds", "stuck_tone_seconds"}) {
    const std::string value = number_text(form, key);
    // An empty field writes no line at all, instead of a key with an empty value.
    if (!value.empty()) text += line(key, value);
  }
  const nlohmann::json mqtt = form.value("mqtt", nlohmann::json::object());
  if (!mqtt.is_object()) throw BadRequest("mqtt must be an object");
  // Without a host the whole MQTT section is left out, so the other posted MQTT values, the
  // password included, are not written.
  if (!text_of(mqtt, "host").empty()) {
    std::string password = text_of(mqtt, "password");
    if (password == PASSWORD_PLACEHOLDER) password = stored.mqtt.password;
    text += "\n[MQTT]\n" + line("host", text_of(mqtt, "host"));
    if (const std::string port = number_text(mqtt, "port"); !port.empty()) text += line("port", port);
    text += line("tls", mqtt.value("tls", false) == true ? "1" : "0");
    text += line("username", text_of(mqtt, "username"));
    text += line("password", password);
    if (const std::string prefix = text_of(mqtt, "topic_prefix"); !prefix.empty()) text += line("topic_prefix", prefix);
  }
  const nlohmann::json webhooks = form.value("webhooks", nlohmann::json::array());
  if (!webhooks.is_array()) throw BadRequest("webhooks must be a list");
  if (webhooks.size() > MAX_WEBHOOKS) {
    throw OutputsConfigError("at most " + std::to_string(MAX_WEBHOOKS) + " webhooks, not " +
                             std::to_string(webhooks.size()));
  }
  for (const nlohmann::json& hook : webhooks) {
    if (!hook.is_object()) throw BadRequest("each webhook must be an object");
    const std::string name = text_of(hook, "name");
    // A bracket or line break would break the section header the name is put into. The second test
    // catches an empty name as well as one made of spaces and tabs.
    if (name.find_first_of("[]\r\n") != std::string::npos || name.find_first_not_of(" \t") == std::string::npos)
      throw OutputsConfigError("a webhook needs a name without [ or ]");
    std::string secret = text_of(hook, "secret");
    if (secret == PASSWORD_PLACEHOLDER) {
      // The stored secret of this webhook (under its name before an edit renamed it).
      const std::string was = hook.contains("previous_name") ? text_of(hook, "previous_name") : name;
      // The placeholder itself must never be written as a secret. For a webhook renamed from "ops"
      // to "duty", previous_name "ops" finds the stored secret; when no stored name matches, the
      // secret stays empty and its line is left out.
      secret.clear();
      for (const WebhookTarget& t : stored.webhooks)
        if (t.name == was) secret = t.secret;
    }
    text += "\n[" + std::string(WEBHOOK_SECTION_PREFIX) + name + "]\n" + line("url", text_of(hook, "url"));
    if (!secret.empty()) text += line("secret", secret);
    if (const std::string sets = list_text(hook.value("tone_sets", nlohmann::json())); !sets.empty())
      text += line("tone_sets", sets);
    // Unlike tone_sets, the events line is written even when the list is empty.
    text += line("events", list_text(hook.value("events", nlohmann::json::array())));
  }
  return text;
}

void register_outputs_routes() {
  add_route("GET", "/api/outputs", [](const HttpRequest&) {
    // Picks up changes made to the file outside the GUI before it is shown.
    reload_outputs_config_if_changed();
    return HttpResponse::json(outputs_form(outputs_config()));
  });
  add_route("POST", "/api/outputs", [](const HttpRequest& request) {
    // Placeholders are resolved against the stored configuration, so it has to match the file
    // before the form is converted.
    reload_outputs_config_if_changed();
    std::string text;
    try {
      text = outputs_file_text(request.json(), outputs_config());
      // Run only for its exception: text that does not parse is answered with 400 and never
      // replaces the file.
      parse_outputs_config(text);
    } catch (const OutputsConfigError& e) {
      return HttpResponse::json({{"error", e.what()}}, 400);
    }
    try {
      replace_own_file(OUTPUTS_FILE, text);
      // The file holds the MQTT password and the webhook secrets, so only its owner may read or
      // write it.
      std::filesystem::permissions(OUTPUTS_FILE, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    } catch (const std::exception& e) {
      HLV_ERROR("Error writing {}: {}", OUTPUTS_FILE, e.what());
      return HttpResponse::json({{"error", std::string("outputs.cfg could not be written: ") + e.what()}}, 500);
    }
    HLV_INFO("Outputs changed in the GUI");
    // Puts the file just written into use without a restart.
    reload_outputs_config_if_changed();
    return HttpResponse::json({{"status", "saved"}});
  });
}

}  // namespace halvora::web
