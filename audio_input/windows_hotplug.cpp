/*
 * Provides the Windows entry points without a listener: starting leaves the queue untouched and
 * returns null with a reason, and stopping does nothing.
 */
#include "audio_input/windows_hotplug.hpp"

#ifdef _WIN32

namespace halvora {

std::unique_ptr<WindowsAudioHotplugHandle> start_windows_audio_hotplug_listener(
    RefreshTokenQueue&, std::string& why) {
  why = "the Core Audio device notification listener is not part of this build";
  return nullptr;
}

void stop_windows_audio_hotplug_listener(std::unique_ptr<WindowsAudioHotplugHandle>) {}

}  // namespace halvora

#endif  // _WIN32
