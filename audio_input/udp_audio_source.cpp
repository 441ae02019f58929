/*
 * Receives raw PCM datagrams on a thread of its own and passes their samples to the base class.
 * start opens the socket and launches the loop; for each datagram the loop first settles whether
 * its sender is accepted, then decodes and broadcasts it. When no audio came and nothing is
 * waiting, it has the pause filled instead. control_ serializes start and stop, while
 * senders_lock_ guards the sender choice that other threads read.
 */
#include "audio_input/udp_audio_source.hpp"

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/logging.hpp"

namespace halvora {

namespace {
// How long the receive thread waits for a datagram before it looks at the silence and the
// stop flag; a datagram is taken the moment it arrives either way.
constexpr double RECEIVE_WAIT_S = 0.05;
// Arrivals further apart than this cause a debug line and nothing else.
constexpr double GAP_LOG_S = 0.05;
}  // namespace

// Opens no socket; start does. senders_ copies allowed_senders_, which must therefore stay
// declared before it in the class.
UDPAudioSource::UDPAudioSource(int port, std::string bind_address, int sample_rate, double buffer_duration,
                               std::vector<AllowedSender> allowed_senders, int channels)
    : NetworkAudioSource(sample_rate, buffer_duration, channels),
      port_(port),
      bind_address_(std::move(bind_address)),
      allowed_senders_(std::move(allowed_senders)),
      senders_(allowed_senders_) {
  HLV_INFO("UDP Audio Source initialized: port={}, sample_rate={}Hz, buffer={}s", port_, sample_rate,
           buffer_duration);
}

// The thread uses this object's members and must be joined before they go; destroying a joinable
// std::thread would also end the process.
UDPAudioSource::~UDPAudioSource() { stop(); }

void UDPAudioSource::start() {
  std::lock_guard<std::mutex> lock(control_);
  if (running_) {
    HLV_WARNING("UDP Audio Source already running");
    return;
  }
  try {
    socket_ = std::make_shared<UdpSocket>(bind_address_, port_);
    size_receive_buffer(*socket_);
    start_stream(now());
    {
      std::lock_guard<std::mutex> senders(senders_lock_);
      // A fresh choice, so a restarted source does not wait for a sender held in the previous run.
      senders_ = SenderChoice(allowed_senders_);
    }
    // Set before the thread starts, because the loop ends as soon as it finds this false.
    running_ = true;
    // The thread shares ownership of the socket, so the descriptor stays open for as long as the
    // loop uses it.
    thread_ = std::thread(&UDPAudioSource::receive_loop, this, socket_);
    HLV_INFO("UDP Audio Source started on {}:{}", bind_address_, port_);
    log_allowed_senders(allowed_senders_);
  } catch (const std::exception& e) {
    HLV_ERROR("Failed to start UDP Audio Source: {}", e.what());
    running_ = false;
    socket_.reset();
    throw;
  }
}

void UDPAudioSource::stop() {
  std::lock_guard<std::mutex> lock(control_);
  running_ = false;
  // Wakes a waiting receive, so the join need not sit out its timeout. The join happens with
  // control_ held: code on the receive thread must never take that mutex, or stop would deadlock.
  // A second stop finds nothing to do.
  if (socket_) socket_->shutdown();
  if (thread_.joinable()) thread_.join();
  const bool was_open = socket_ != nullptr;
  socket_.reset();
  if (was_open) HLV_INFO("UDP Audio Source stopped");
}

int UDPAudioSource::bound_port() const {
  std::lock_guard<std::mutex> lock(control_);
  return socket_ ? socket_->port() : -1;
}

std::string UDPAudioSource::held_senders() const {
  std::lock_guard<std::mutex> lock(senders_lock_);
  const auto held = senders_.held(steady_now());
  return held ? sender_text(*held) : "";
}

bool UDPAudioSource::take_sender(const SenderAddress& from) {
  const double steady = steady_now();
  SenderDecision d;
  {
    // The lock covers the decision only; logging happens outside it, so readers of the held sender
    // do not wait for log output.
    std::lock_guard<std::mutex> lock(senders_lock_);
    d = senders_.choose(from, steady);
  }
  if (d.verdict == SenderVerdict::Taken) log_taken("Network audio", from, d);
  if (taken(d.verdict)) return true;
  ignore_datagram(ignored_lines_, "Network audio", from, d, steady);
  return false;
}

void UDPAudioSource::receive_loop(std::shared_ptr<UdpSocket> socket) {
  HLV_INFO("UDP Audio Source receive loop started");
  std::vector<uint8_t> buffer(MAX_DATAGRAM_BYTES);
  while (running_) {
    try {
      std::size_t size = 0;
      SenderAddress from;
      double arrival = 0;
      const auto wait = socket->receive(RECEIVE_WAIT_S, buffer.data(), buffer.size(), size, from, arrival);
      if (wait == UdpSocket::Wait::Closed) break;
      // Another sender's datagrams never reach the buffers, nor count as the feed's packets. A
      // datagram of the feed counts as received even when it is no audio.
      if (wait == UdpSocket::Wait::Datagram && take_sender(from)) {
        const bool audio = process_datagram(buffer.data(), size, arrival);
        count_received(now());
        if (audio) continue;
      }
      // Nothing that arrived before now waits to be read: a pause in the feed is filled.
      const double time = now();
      if (!socket->pending()) fill_pause(time);
    } catch (const std::exception& e) {
      HLV_ERROR("Error in UDP receive loop: {}", e.what());
      // Keeps an error that repeats at once from spinning the thread.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  HLV_INFO("UDP Audio Source receive loop ended");
}

bool UDPAudioSource::process_datagram(const uint8_t* data, std::size_t size, double arrival) {
  try {
    check_datagram_whole(size);
    if (size % 2 != 0)
      throw std::runtime_error("datagram of " + std::to_string(size) + " bytes is not a whole number of 16-bit samples");
    // Zero means no datagram yet. One rejected above does not move previous_packet_, so the gap is
    // measured between accepted datagrams.
    if (previous_packet_ > 0 && arrival - previous_packet_ > GAP_LOG_S)
      HLV_DEBUG("UDP packet gap detected: {:.1f}ms between packets", (arrival - previous_packet_) * 1000.0);
    previous_packet_ = arrival;
    std::vector<int16_t> samples(size / 2);
    // Assembling the bytes by hand gives the same result on any host byte order: 0x34 0x12 becomes
    // 0x1234, and 0x00 0x80 becomes -32768.
    for (std::size_t i = 0; i < samples.size(); ++i)
      samples[i] = static_cast<int16_t>(static_cast<uint16_t>(data[2 * i]) | (static_cast<uint16_t>(data[2 * i + 1]) << 8));
    broadcast(std::move(samples), arrival);
    return true;
  } catch (const std::exception& e) {
    drop_datagram(std::string("Error processing audio packet: ") + e.what());
    return false;
  }
}

}  // namespace halvora
