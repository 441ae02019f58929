// Placeholder until the settings reader and writer land.
#include "core/settings.hpp"

namespace halvora {
Settings read_settings_file(const std::string&) { return {}; }
void load_settings_at_startup() {}
void write_config() {}
void write_settings_file(const std::string&, const Settings&) {}
}  // namespace halvora
