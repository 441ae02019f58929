#include "audio_input/network_source.hpp"

#include <stdexcept>

namespace halvora {

bool is_network_audio_input(const std::string& name) {
  return name == UDP_AUDIO_INPUT || name == RTP_VIA_UDP;
}

// The UDP and RTP receivers are not part of this build yet: creating a source fails, which
// start-up reports and answers by running without network input.
std::shared_ptr<NetworkAudioSource> create_network_audio_source(const std::string& device_name,
                                                                const Settings&) {
  throw std::runtime_error("network audio input '" + device_name +
                           "' is not available in this build");
}

}  // namespace halvora
