// Windows: Core Audio's endpoint notifications (IMMNotificationClient) as the device-change
// source. Built on Windows only.
#pragma once

#ifdef _WIN32

#include <memory>
#include <string>

#include "audio_input/topology_refresh.hpp"

namespace halvora {

// A running listener. Empty while the Core Audio listener is not part of the build.
class WindowsAudioHotplugHandle {};

// The listener on `queue`, or null when it cannot run; `why` then says why. The Core Audio
// listener (a COM apartment thread registering an IMMNotificationClient whose device state,
// added, removed and default-device callbacks feed a DebouncedRefreshSignal) is not part of this
// build yet: nothing here can compile or test it, so this returns null and Windows stations
// refresh their devices through the refresh route only.
std::unique_ptr<WindowsAudioHotplugHandle> start_windows_audio_hotplug_listener(
    RefreshTokenQueue& queue, std::string& why);
// Stops a listener; null: nothing.
void stop_windows_audio_hotplug_listener(std::unique_ptr<WindowsAudioHotplugHandle> handle);

}  // namespace halvora

#endif  // _WIN32
