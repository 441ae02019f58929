/*
 * Keeps the process-wide settings and the path of the settings file behind one mutex, handing
 * readers a copy and letting writers change the shared value only under the lock.
 */
#include <algorithm>
#include <cstring>

#include "core/program_files.hpp"
#include "core/settings.hpp"

namespace halvora {

namespace {
std::mutex settings_mutex;
Settings settings_value;
std::string settings_path = SETTINGS_FILE_NAME;
}  // namespace

bool is_five_tone_code_system(const std::string& name) {
  return std::any_of(std::begin(FIVE_TONE_CODE_SYSTEMS), std::end(FIVE_TONE_CODE_SYSTEMS),
                     [&](const char* s) { return name == s; });
}

Settings current_settings() {
  std::lock_guard<std::mutex> lock(settings_mutex);
  return settings_value;
}

void update_settings(const std::function<void(Settings&)>& change) {
  std::lock_guard<std::mutex> lock(settings_mutex);
  // Runs with the non-recursive lock held, so the callback must not call current_settings() or
  // another function here that locks.
  change(settings_value);
}

void replace_settings(const Settings& s) {
  std::lock_guard<std::mutex> lock(settings_mutex);
  settings_value = s;
}

void set_settings_file_path(const std::string& path) {
  std::lock_guard<std::mutex> lock(settings_mutex);
  settings_path = path;
}

std::string settings_file_path() {
  std::lock_guard<std::mutex> lock(settings_mutex);
  return settings_path;
}

}  // namespace halvora
