// Raw 16-bit little-endian PCM in UDP datagrams, no header, from one sender at a time (see
// audio_input/sender_choice.hpp).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio_input/network_source.hpp"
#include "audio_input/udp_socket.hpp"

namespace halvora {

class UDPAudioSource : public NetworkAudioSource {
 public:
  UDPAudioSource(int port, std::string bind_address, int sample_rate, double buffer_duration,
                 std::vector<AllowedSender> allowed_senders = {}, int channels = 1);
  ~UDPAudioSource() override;

  void start() override;
  void stop() override;
  std::string protocol() const override { return "raw"; }

  int port() const { return port_; }
  const std::string& bind_address() const { return bind_address_; }
  // The port actually bound (differs from port() when that was 0); -1 when not running.
  int bound_port() const;
  std::string held_senders() const override;

 private:
  void receive_loop(std::shared_ptr<UdpSocket> socket);
  // Broadcasts the datagram's samples; false when it is no audio (counted and logged).
  bool process_datagram(const uint8_t* data, std::size_t size, double arrival);
  // Whether the datagram's sender is the one taken (taking it when it may be).
  bool take_sender(const SenderAddress& from);

  const int port_;
  const std::string bind_address_;
  mutable std::mutex control_;  // start and stop
  std::shared_ptr<UdpSocket> socket_;
  std::thread thread_;
  double previous_packet_ = 0;  // receive thread only
  const std::vector<AllowedSender> allowed_senders_;
  mutable std::mutex senders_lock_;  // the sender choice (the status page reads it)
  SenderChoice senders_;
  IgnoredSenders ignored_lines_;  // receive thread only
};

}  // namespace halvora
