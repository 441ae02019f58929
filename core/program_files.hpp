// The files in the working folder in which the program keeps its own settings, secrets and
// state. Every such file is named here and nowhere else, so that whatever hands out or writes
// files on an operator's request (the tone-file routes of the GUI) can refuse all of them,
// including those added later: a new file of the program's own is added to this list.
#pragma once

#include <array>
#include <string_view>

namespace halvora {

inline constexpr const char* SETTINGS_FILE_NAME = "config.cfg";  // default; -c names another
inline constexpr const char* REMOTE_TONE_SOURCE_FILE_NAME = "remote.cfg";
inline constexpr const char* REDUNDANCY_FILE = "redundant.cfg";
inline constexpr const char* OUTPUTS_FILE = "outputs.cfg";
inline constexpr const char* SERVICE_DEPLOYMENT_FILE = "corvane.cfg";
inline constexpr const char* GUI_PASSWORD_FILE = "gui_password";
inline constexpr const char* CACERT_FILE = "cacert.pem";
inline constexpr const char* LOCAL_CA_FILE = "local-ca.pem";  // the admin's own CAs, added to cacert.pem

inline constexpr std::array<std::string_view, 8> PROGRAM_FILES = {
    SETTINGS_FILE_NAME, REMOTE_TONE_SOURCE_FILE_NAME, REDUNDANCY_FILE, OUTPUTS_FILE,
    SERVICE_DEPLOYMENT_FILE, GUI_PASSWORD_FILE, CACERT_FILE, LOCAL_CA_FILE};

// Whether `name` (a bare file name, any letter case, for folders that ignore it) is one of the
// program's own files, or the settings file in use whatever its name.
bool is_program_file(std::string_view name);

}  // namespace halvora
