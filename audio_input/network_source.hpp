// Network audio input: raw PCM over UDP or RTP G.711 over UDP, fanned out to subscribers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/settings.hpp"

namespace halvora {

inline constexpr const char* UDP_AUDIO_INPUT = "UDP Audio Input";
inline constexpr const char* RTP_VIA_UDP = "RTP via UDP";
inline constexpr int RTP_SAMPLE_RATE = 8000;

// True when `name` is one of the two network pseudo-devices.
bool is_network_audio_input(const std::string& name);

// One reader's view of a network source.
class AudioSubscription {
 public:
  virtual ~AudioSubscription() = default;
};

class NetworkAudioSource {
 public:
  virtual ~NetworkAudioSource() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual bool is_active() const = 0;
  virtual std::shared_ptr<AudioSubscription> subscribe() = 0;
  virtual void unsubscribe(const std::shared_ptr<AudioSubscription>& subscription) = 0;
  // Exactly `chunk_size` samples, or a short block of silence when nothing arrived.
  virtual std::vector<int16_t> read_from_subscription(
      const std::shared_ptr<AudioSubscription>& subscription, std::size_t chunk_size) = 0;
};

// Creates (does not start) the source for `device_name` from the network settings.
// Throws when the source cannot be created.
std::shared_ptr<NetworkAudioSource> create_network_audio_source(const std::string& device_name,
                                                                const Settings& settings);

}  // namespace halvora
