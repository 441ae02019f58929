// RTP G.711 mu-law (payload type 0, 8000 Hz) on a console port and/or a radio port. While the
// console port carries audio, the radio port's packets are dropped. Each port takes one sender
// at a time, and without an allow-list both take theirs from one host (PortPairChoice).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio_input/network_source.hpp"
#include "audio_input/udp_socket.hpp"

namespace halvora {

class RTPAudioSource : public NetworkAudioSource {
 public:
  RTPAudioSource(int console_port, int radio_port, std::string bind_address, std::string multicast_group,
                 int sample_rate, double buffer_duration, std::vector<AllowedSender> allowed_senders = {});
  ~RTPAudioSource() override;

  void start() override;
  void stop() override;
  std::string protocol() const override { return "rtp"; }

  int console_port() const { return console_port_; }
  int radio_port() const { return radio_port_; }
  const std::string& bind_address() const { return bind_address_; }
  const std::string& multicast_group() const { return multicast_group_; }
  std::string held_senders() const override;
  // One byte per sample, and a 12-byte header per datagram of 20 ms.
  double payload_bytes_per_second() const override { return sample_rate() + 12.0 * 50; }

  // A port stays active until 0.5 s after its last packet.
  static constexpr double PORT_RELEASE_S = 0.5;

 private:
  struct Port {
    int number;
    int priority;  // 0: console, 1: radio
    std::shared_ptr<UdpSocket> socket;
    std::atomic<bool> active{false};
    std::atomic<double> last_packet{0};
    std::string name;            // "RTP port 5004 (console)", for the log
    IgnoredSenders ignored_lines;  // this port's receive thread only
  };

  void receive_loop(std::shared_ptr<Port> port);
  // Whether the datagram's sender is the one this port takes (taking it when it may be).
  bool take_sender(Port& port, const SenderAddress& from);
  bool held_off_by_other_port(const Port& port) const;
  // True when a datagram waits on any port other than `port` (on every port: null).
  bool datagrams_waiting(const Port* except) const;
  // Broadcasts the packet's audio; false when it carries none.
  bool process_packet(const Port& port, const uint8_t* data, std::size_t size, double arrival);

  const int console_port_;
  const int radio_port_;
  const std::string bind_address_;
  const std::string multicast_group_;
  const std::vector<AllowedSender> allowed_senders_;
  mutable std::mutex senders_lock_;  // the sender choice of both ports
  PortPairChoice senders_;

  std::mutex control_;         // start and stop
  mutable std::mutex sockets_lock_;  // the port list
  std::vector<std::shared_ptr<Port>> ports_;
  std::vector<std::thread> threads_;
};

}  // namespace halvora
