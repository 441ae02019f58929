// The settings page and the tone-set page of the GUI: reading and saving the settings file and
// a tone-set file (plain or DES-ECB encrypted under an 8-character key).
//
//   GET  /api/config_json  send_config_json     the settings file as a double-encoded sections
//                                               object, with the device name lists
//   POST /api/config_json  receive_config_json  applies the posted Section1, writes the file,
//                                               refreshes the tone table
//   GET  /api/tones_json   send_tones_json      [sections object as JSON text, cvn_api_key]
//   POST /api/tones_json   receive_tones_json   writes the named tone file (reloads "tones.cfg")
//
// A sections object is the JSON form of an INI file: section name to an object of option name
// (lower case) to the raw stored value text; it travels as JSON text inside a JSON value.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ini.hpp"

namespace halvora::web {

// What the routes ask of the rest of the program. Empty members take the defaults noted.
struct ConfigRouteOptions {
  // Where the tone files live; empty: the working directory.
  std::filesystem::path folder;
  // The tone refresh after a settings save (the service sync when an account key is set,
  // else a re-read of "tones.cfg"). Default: a re-read of "tones.cfg" in `folder`.
  std::function<void()> update_tones;
  // The re-read after "tones.cfg" was saved. Default: a re-read of "tones.cfg" in `folder`.
  std::function<void()> reload_tone_table;
  // The tray's labels after a settings save. Default: nothing.
  std::function<void()> update_icon_menu;
  // Rebuilds logging at a new level. Default: halvora::setup_logging.
  std::function<void(const std::string& level)> setup_logging;
};

// Registers the four routes.
void register_config_routes(ConfigRouteOptions options = {});

// A non-empty stored password is sent to the page as the Base64 of this text instead of its
// own Base64; posting that value back keeps the stored password.
inline constexpr const char* PASSWORD_PLACEHOLDER = "********";

// The section names in save order: "Tone" n (n), "FiveTone" n (n + 200), "Longtone" n
// (n + 500), any other name last; equal numbers keep their received order. Throws
// std::invalid_argument for a name with one of the prefixes and no integer after it.
std::vector<std::string> sort_tonesets(const std::vector<std::string>& names);

// A posted tone value that the tone file cannot hold so that it reads back the same (a line of a
// multi-line value that begins with "#" or ";"); the message names the set and the field.
struct RefusedToneValue : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// The INI document of posted tone sets, sections in `order`, options in received order.
// Throws std::invalid_argument for a section or option name that cannot be written as such,
// RefusedToneValue for a value that would not read back, IniError for a value the writer
// refuses.
IniDocument create_tones_config(const nlohmann::ordered_json& tonesets,
                                const std::vector<std::string>& order);

// Replace the file through a temporary file beside it and a rename (a symbolic link or other
// special entry under the name is refused); log and answer false on failure.
bool write_tones_file(const IniDocument& config, const std::string& path);
bool write_encrypted_tones_file(const IniDocument& config, const std::string& path,
                                const std::string& key);

}  // namespace halvora::web
