// Raw 16-bit little-endian PCM in UDP datagrams, no header.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "audio_input/network_source.hpp"
#include "audio_input/udp_socket.hpp"

namespace halvora {

class UDPAudioSource : public NetworkAudioSource {
 public:
  UDPAudioSource(int port, std::string bind_address, int sample_rate, double buffer_duration);
  ~UDPAudioSource() override;

  void start() override;
  void stop() override;
  std::string protocol() const override { return "raw"; }

  int port() const { return port_; }
  const std::string& bind_address() const { return bind_address_; }
  // The port actually bound (differs from port() when that was 0); -1 when not running.
  int bound_port() const;

 private:
  void receive_loop(std::shared_ptr<UdpSocket> socket);
  void process_datagram(const uint8_t* data, std::size_t size);

  const int port_;
  const std::string bind_address_;
  mutable std::mutex control_;  // start and stop
  std::shared_ptr<UdpSocket> socket_;
  std::thread thread_;
  double previous_packet_ = 0;  // receive thread only
};

}  // namespace halvora
