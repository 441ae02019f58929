/*
 * Compares the lower-cased name with the fixed list, then with the last path component of the
 * settings file in use, so a settings file in another folder matches by its bare name.
 */
#include "core/program_files.hpp"

#include <filesystem>

#include "core/settings.hpp"
#include "core/text_case.hpp"

namespace halvora {

bool is_program_file(std::string_view name) {
  const std::string folded = ascii_lower(std::string(name));
  for (const std::string_view own : PROGRAM_FILES) {
    if (folded == ascii_lower(std::string(own))) return true;
  }
  return folded == ascii_lower(std::filesystem::path(settings_file_path()).filename().string());
}

}  // namespace halvora
