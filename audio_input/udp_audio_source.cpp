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
constexpr double GAP_LOG_S = 0.05;
}  // namespace

UDPAudioSource::UDPAudioSource(int port, std::string bind_address, int sample_rate, double buffer_duration)
    : NetworkAudioSource(sample_rate, buffer_duration), port_(port), bind_address_(std::move(bind_address)) {
  HLV_INFO("UDP Audio Source initialized: port={}, sample_rate={}Hz, buffer={}s", port_, sample_rate,
           buffer_duration);
}

UDPAudioSource::~UDPAudioSource() { stop(); }

void UDPAudioSource::start() {
  std::lock_guard<std::mutex> lock(control_);
  if (running_) {
    HLV_WARNING("UDP Audio Source already running");
    return;
  }
  try {
    socket_ = std::make_shared<UdpSocket>(bind_address_, port_);
    running_ = true;
    thread_ = std::thread(&UDPAudioSource::receive_loop, this, socket_);
    HLV_INFO("UDP Audio Source started on {}:{}", bind_address_, port_);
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

void UDPAudioSource::receive_loop(std::shared_ptr<UdpSocket> socket) {
  HLV_INFO("UDP Audio Source receive loop started");
  std::vector<uint8_t> buffer(MAX_DATAGRAM_BYTES);
  while (running_) {
    try {
      std::size_t size = 0;
      const auto wait = socket->receive(RECEIVE_WAIT_S, buffer.data(), buffer.size(), size);
      if (wait == UdpSocket::Wait::Closed) break;
      if (wait == UdpSocket::Wait::Timeout) {
        clear_after_silence(now());
        continue;
      }
      process_datagram(buffer.data(), size);
      count_received(now());
    } catch (const std::exception& e) {
      HLV_ERROR("Error in UDP receive loop: {}", e.what());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  HLV_INFO("UDP Audio Source receive loop ended");
}

void UDPAudioSource::process_datagram(const uint8_t* data, std::size_t size) {
  try {
    check_datagram_whole(size);
    if (size % 2 != 0)
      throw std::runtime_error("datagram of " + std::to_string(size) + " bytes is not a whole number of 16-bit samples");
    const double time = now();
    if (previous_packet_ > 0 && time - previous_packet_ > GAP_LOG_S)
      HLV_DEBUG("UDP packet gap detected: {:.1f}ms between packets", (time - previous_packet_) * 1000.0);
    previous_packet_ = time;
    std::vector<int16_t> samples(size / 2);
    for (std::size_t i = 0; i < samples.size(); ++i)
      samples[i] = static_cast<int16_t>(static_cast<uint16_t>(data[2 * i]) | (static_cast<uint16_t>(data[2 * i + 1]) << 8));
    broadcast(std::move(samples));
  } catch (const std::exception& e) {
    drop_datagram(std::string("Error processing audio packet: ") + e.what());
  }
}

}  // namespace halvora
