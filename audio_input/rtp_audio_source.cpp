/*
 * Receives RTP mu-law audio on up to two UDP ports, each with its own socket and thread, and
 * broadcasts it as one stream. Each datagram passes through receive_loop() in a fixed order:
 * take_sender() checks who sent it, held_off_by_other_port() lets the console win over the radio,
 * and process_packet() decodes and broadcasts it. The threads share the port list under
 * sockets_lock_ and the sender choice under senders_lock_, while control_ keeps start() and stop()
 * apart. start() may follow stop() again.
 */
#include "audio_input/rtp_audio_source.hpp"

#include <chrono>
#include <stdexcept>

#include "audio_input/g711.hpp"
#include "audio_input/rtp_packet.hpp"
#include "core/logging.hpp"
#include "core/text_case.hpp"

namespace halvora {

namespace {
// Bounds how long a quiet port's thread waits before it looks at running_, the port's release and
// a pause in the feed again.
constexpr double RECEIVE_WAIT_S = 0.1;

}  // namespace

// allowed_senders_ is initialised before senders_, which copies its list from the member because
// the parameter has been moved from by then.
RTPAudioSource::RTPAudioSource(int console_port, int radio_port, std::string bind_address,
                               std::string multicast_group, int sample_rate, double buffer_duration,
                               std::vector<AllowedSender> allowed_senders)
    : NetworkAudioSource(sample_rate, buffer_duration),
      console_port_(console_port),
      radio_port_(radio_port),
      bind_address_(bind_address.empty() ? "0.0.0.0" : std::move(bind_address)),
      multicast_group_(trimmed(multicast_group)),
      allowed_senders_(std::move(allowed_senders)),
      senders_(allowed_senders_) {
  HLV_INFO("RTP Audio Source initialized: console_port={}, radio_port={}, bind_address={}, multicast_group={}, "
           "sample_rate={}Hz",
           console_port_, radio_port_, bind_address_, multicast_group_.empty() ? "none" : multicast_group_,
           sample_rate);
}

RTPAudioSource::~RTPAudioSource() { stop(); }

void RTPAudioSource::start() {
  std::lock_guard<std::mutex> control(control_);
  if (running_) {
    HLV_WARNING("RTP Audio Source already running");
    return;
  }
  std::vector<std::pair<int, int>> wanted;  // port, priority
  // Port 0 means that the role is not used; with both at 0, start() throws before it has changed
  // any state.
  if (console_port_ != 0) wanted.emplace_back(console_port_, 0);
  if (radio_port_ != 0) wanted.emplace_back(radio_port_, 1);
  if (wanted.empty()) throw std::runtime_error("At least one RTP port (console or radio) must be configured");

  {
    std::lock_guard<std::mutex> lock(senders_lock_);
    // A restart begins with a fresh choice, so senders held in the previous run do not block new
    // ones.
    senders_ = PortPairChoice(allowed_senders_);
  }
  log_allowed_senders(allowed_senders_);
  // Set before the first thread starts, since receive_loop() ends as soon as it reads false.
  running_ = true;
  start_stream(now());
  for (const auto& [number, priority] : wanted) {
    auto port = std::make_shared<Port>();
    port->number = number;
    port->priority = priority;
    port->name = "RTP port " + std::to_string(number) + (priority == 0 ? " (console)" : " (radio)");
    // A socket bound to one interface's address never sees multicast datagrams: with a group
    // the socket binds to the group and joins it on the interface bind_address names.
    port->socket = std::make_shared<UdpSocket>(multicast_group_.empty() ? bind_address_ : multicast_group_, number);
    size_receive_buffer(*port->socket);
    if (!multicast_group_.empty()) {
      port->socket->join_multicast(multicast_group_, bind_address_);
      HLV_INFO("Joined multicast group {} for RTP port {}", multicast_group_, number);
    }
    {
      std::lock_guard<std::mutex> lock(sockets_lock_);
      // The lock is needed even here: the first port's thread already walks the list while the
      // second port is added.
      ports_.push_back(port);
    }
    threads_.emplace_back(&RTPAudioSource::receive_loop, this, port);
    HLV_INFO("RTP listener started on {}:{} (priority {})", bind_address_, number, priority);
  }
}

// Takes the ports out of the list, shuts their sockets down to end waiting receives, then joins
// the threads. sockets_lock_ must be free during the join, because the receive threads take it too
// and would deadlock. Each thread holds its own shared_ptr, so its Port outlives the removal from
// the list. A second call finds nothing to do.
void RTPAudioSource::stop() {
  std::lock_guard<std::mutex> control(control_);
  running_ = false;
  std::vector<std::shared_ptr<Port>> ports;
  {
    std::lock_guard<std::mutex> lock(sockets_lock_);
    ports.swap(ports_);
  }
  for (const auto& p : ports) p->socket->shutdown();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  const bool was_started = !threads_.empty() || !ports.empty();
  threads_.clear();
  if (was_started) HLV_INFO("RTP Audio Source stopped");
}

bool RTPAudioSource::held_off_by_other_port(const Port& port) const {
  std::lock_guard<std::mutex> lock(sockets_lock_);
  // The comparison is strict and works one way only: an active console (0) holds off the radio (1)
  // since 0 < 1, but an active radio never holds off the console.
  for (const auto& other : ports_)
    if (other.get() != &port && other->active && other->priority < port.priority) return true;
  return false;
}

bool RTPAudioSource::datagrams_waiting(const Port* except) const {
  std::lock_guard<std::mutex> lock(sockets_lock_);
  for (const auto& p : ports_)
    if (p.get() != except && p->socket->pending()) return true;
  return false;
}

std::string RTPAudioSource::held_senders() const {
  std::string text;
  std::lock_guard<std::mutex> lock(senders_lock_);
  // One time and one lock for both roles, so that the text shows a single moment.
  const double steady = steady_now();
  for (const auto role : {PortPairChoice::CONSOLE, PortPairChoice::RADIO}) {
    if (const auto held = senders_.held(role, steady)) {
      if (!text.empty()) text += ", ";
      text += (role == PortPairChoice::CONSOLE ? "console " : "radio ") + sender_text(*held);
    }
  }
  return text;
}

bool RTPAudioSource::take_sender(Port& port, const SenderAddress& from) {
  const double steady = steady_now();
  const auto role = port.priority == 0 ? PortPairChoice::CONSOLE : PortPairChoice::RADIO;
  SenderDecision d;
  {
    std::lock_guard<std::mutex> lock(senders_lock_);
    d = senders_.choose(role, from, steady);
  }
  // Logged after senders_lock_ is released, so that the other port's thread does not wait for the
  // log.
  if (d.verdict == SenderVerdict::Taken) log_taken(port.name, from, d);
  if (taken(d.verdict)) return true;
  ignore_datagram(port.ignored_lines, port.name, from, d, steady);
  return false;
}

void RTPAudioSource::receive_loop(std::shared_ptr<Port> port) {
  HLV_INFO("RTP receive loop started for port {}", port->number);
  std::vector<uint8_t> buffer(MAX_DATAGRAM_BYTES);
  while (running_) {
    try {
      std::size_t size = 0;
      SenderAddress from;
      double arrival = 0;
      const auto wait = port->socket->receive(RECEIVE_WAIT_S, buffer.data(), buffer.size(), size, from, arrival);
      if (wait == UdpSocket::Wait::Closed) break;
      const double time = now();
      // Another sender's datagrams are dropped on arrival: they neither reach the buffers nor
      // keep the port active, so they cannot hold the radio off.
      if (wait == UdpSocket::Wait::Timeout || !take_sender(*port, from)) {
        const double last = port->last_packet;
        // A last_packet of 0 means that no packet has come yet. After a last packet at 10.0 s, a
        // time-out at 10.4 s keeps the port active and one at 10.6 s releases it, which lets the
        // radio through.
        if (last > 0 && time - last > PORT_RELEASE_S) port->active = false;
      } else if (held_off_by_other_port(*port)) {
        HLV_DEBUG("Dropping RTP packet on port {} due to port prioritization", port->number);
      } else {
        port->active = true;
        port->last_packet = time;
        // A broadcast packet skips the pause check below, since broadcast() was already told
        // whether it may fill a pause.
        if (process_packet(*port, buffer.data(), size, arrival)) continue;
      }
      // Nothing that arrived before now waits on any port: a pause in the feed is filled.
      if (!datagrams_waiting(nullptr)) fill_pause(time);
    } catch (const std::exception& e) {
      HLV_ERROR("Error in RTP receive loop for port {}: {}", port->number, e.what());
      // Keeps an error that repeats at once from spinning the thread and flooding the log.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  HLV_INFO("RTP receive loop ended for port {}", port->number);
}

bool RTPAudioSource::process_packet(const Port& port, const uint8_t* data, std::size_t size, double arrival) {
  try {
    check_datagram_whole(size);
    const RtpPacket packet = parse_rtp_packet(data, size);
    // Other payload types are passed over without an error; returning false lets the caller still
    // fill a pause.
    if (packet.payload_type != RTP_PAYLOAD_PCMU) return false;
    HLV_DEBUG("Processing RTP type 0 audio packet from port {}", port.number);
    // A pause before the packet is filled only when no other port holds datagrams that
    // arrived before it.
    broadcast(expand_mulaw(packet.payload, packet.payload_size), arrival, !datagrams_waiting(&port));
    count_received(now());
    return true;
  } catch (const std::exception& e) {
    drop_datagram(std::string("Error processing RTP packet: ") + e.what());
    return false;
  }
}

}  // namespace halvora
