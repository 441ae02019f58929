#include "audio_input/network_source.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>

#include "audio_input/rtp_audio_source.hpp"
#include "audio_input/udp_audio_source.hpp"
#include "core/block_size.hpp"
#include "core/clock.hpp"
#include "core/logging.hpp"

namespace halvora {

namespace {
// Subscriptions younger than this keep their audio through a silence clearing.
constexpr double YOUNG_SUBSCRIPTION = 10.0;
constexpr double CLEAR_INTERVAL = 5.0;
}  // namespace

bool is_network_audio_input(const std::string& name) {
  return name == UDP_AUDIO_INPUT || name == RTP_VIA_UDP;
}

// ---- subscription ------------------------------------------------------------------------

std::size_t AudioSubscription::queued() const {
  std::lock_guard<std::mutex> lock(m_);
  return queue_.size();
}

std::size_t AudioSubscription::put(const AudioPacket& packet) {
  std::size_t dropped = 0;
  {
    std::lock_guard<std::mutex> lock(m_);
    queue_.push_back(packet);
    queued_samples_ += packet->size();
    while (queue_.size() > 1 && (queued_samples_ > max_samples_ || queue_.size() > capacity_)) {
      dropped += queue_.front()->size();
      queued_samples_ -= queue_.front()->size();
      queue_.pop_front();
    }
  }
  cv_.notify_one();
  return dropped;
}

void AudioSubscription::clear() {
  std::lock_guard<std::mutex> lock(m_);
  queue_.clear();
  queued_samples_ = 0;
  accumulated_.clear();
}

// ---- source --------------------------------------------------------------------------------

NetworkAudioSource::NetworkAudioSource(int sample_rate, double buffer_duration)
    : sample_rate_(sample_rate),
      buffer_duration_(buffer_duration),
      chunk_size_(static_cast<std::size_t>(get_optimal_chunk_size(sample_rate))),
      max_queue_size_(static_cast<long>(sample_rate * 2.0)) {
  clock_ = [] { return unix_time(); };
}

std::shared_ptr<AudioSubscription> NetworkAudioSource::subscribe() {
  const double time = now();
  const double seconds = std::max(buffer_duration_, MIN_BUFFER_SECONDS);
  auto subscription = std::make_shared<AudioSubscription>(
      static_cast<std::size_t>(max_queue_size_), static_cast<std::size_t>(seconds * sample_rate_), time);
  std::size_t count = 0;
  {
    std::lock_guard<std::mutex> lock(subscribers_lock_);
    subscribers_.push_back(subscription);
    count = subscribers_.size();
  }
  HLV_DEBUG("New audio subscriber added at {}, total subscribers: {}", time, count);
  return subscription;
}

void NetworkAudioSource::unsubscribe(const std::shared_ptr<AudioSubscription>& subscription) {
  std::size_t count = 0;
  bool removed = false;
  {
    std::lock_guard<std::mutex> lock(subscribers_lock_);
    auto it = std::find(subscribers_.begin(), subscribers_.end(), subscription);
    if (it != subscribers_.end()) {
      subscribers_.erase(it);
      removed = true;
    }
    count = subscribers_.size();
  }
  if (removed) HLV_DEBUG("Audio subscriber removed, total subscribers: {}", count);
}

void NetworkAudioSource::broadcast(std::vector<int16_t> samples) {
  const AudioPacket packet = std::make_shared<const std::vector<int16_t>>(std::move(samples));
  std::size_t dropped = 0;
  {
    std::lock_guard<std::mutex> lock(subscribers_lock_);
    for (const auto& s : subscribers_) dropped += s->put(packet);
  }
  if (dropped == 0) return;
  HLV_DEBUG("Dropped audio for slow subscriber");
  if (const auto total = backlog_lines_.add(now(), static_cast<double>(dropped))) {
    HLV_WARNING("Network audio: a reader fell more than {:.1f} s behind; dropped its oldest {:.1f} s "
                "of audio (since the last report) so that it hears the present",
                std::max(buffer_duration_, MIN_BUFFER_SECONDS), *total / sample_rate_);
  }
}

void NetworkAudioSource::count_received(double now) {
  ++packets_received_;
  last_packet_time_ = now;
}

void check_datagram_whole(std::size_t size) {
  if (size > MAX_DATAGRAM_BYTES)
    throw std::runtime_error("datagram of " + std::to_string(size) + " bytes is larger than the " +
                             std::to_string(MAX_DATAGRAM_BYTES) + "-byte receive buffer");
}

void NetworkAudioSource::drop_datagram(const std::string& message) {
  count_dropped();
  const auto total = bad_datagram_lines_.add(now(), 1);
  if (!total) return;
  const long unreported = static_cast<long>(*total) - 1;
  if (unreported > 0)
    HLV_ERROR("{} ({} more bad datagrams dropped since the last report)", message, unreported);
  else
    HLV_ERROR("{}", message);
}

void NetworkAudioSource::clear_after_silence(double now) {
  const double last = last_packet_time_;
  if (last <= 0 || now - last <= SILENCE_THRESHOLD) return;
  {
    std::lock_guard<std::mutex> lock(clear_mutex_);
    if (now - last_clear_time_ <= CLEAR_INTERVAL) return;
    last_clear_time_ = now;
  }
  {
    std::lock_guard<std::mutex> lock(subscribers_lock_);
    for (const auto& s : subscribers_)
      if (now - s->subscribed_at() > YOUNG_SUBSCRIPTION) s->clear();
  }
  HLV_DEBUG("Cleared subscriber queues due to {:.1f}s silence", now - last);
}

std::vector<int16_t> NetworkAudioSource::read_from_subscription(
    const std::shared_ptr<AudioSubscription>& subscription, std::size_t chunk_size) {
  if (chunk_size == 0) chunk_size = chunk_size_;
  AudioSubscription& s = *subscription;
  const double limit = std::max(3.0 * static_cast<double>(chunk_size) / sample_rate_, 0.1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);

  std::unique_lock<std::mutex> lock(s.m_);
  while (s.accumulated_.size() < chunk_size) {
    if (!s.cv_.wait_until(lock, deadline, [&] { return !s.queue_.empty(); })) break;
    const AudioPacket packet = std::move(s.queue_.front());
    s.queue_.pop_front();
    s.queued_samples_ -= packet->size();
    s.accumulated_.insert(s.accumulated_.end(), packet->begin(), packet->end());
  }
  if (s.accumulated_.size() >= chunk_size) {
    std::vector<int16_t> block(s.accumulated_.begin(), s.accumulated_.begin() + static_cast<long>(chunk_size));
    s.accumulated_.erase(s.accumulated_.begin(), s.accumulated_.begin() + static_cast<long>(chunk_size));
    return block;
  }
  if (!s.accumulated_.empty()) {
    std::vector<int16_t> block = std::move(s.accumulated_);
    s.accumulated_.clear();
    block.resize(chunk_size, 0);
    return block;
  }
  lock.unlock();
  // Nothing arrived: a short block while packets still flow, a whole one once they stopped.
  return std::vector<int16_t>(is_active() ? std::min<std::size_t>(160, chunk_size / 4) : chunk_size, 0);
}

NetworkAudioStats NetworkAudioSource::get_stats() const {
  NetworkAudioStats st;
  st.packets_received = packets_received_;
  st.packets_dropped = packets_dropped_;
  {
    std::lock_guard<std::mutex> lock(subscribers_lock_);
    st.subscribers = static_cast<int>(subscribers_.size());
  }
  st.max_queue_size = max_queue_size_;
  st.last_packet_time = last_packet_time_;
  st.is_active = is_active();
  return st;
}

bool NetworkAudioSource::is_active() const {
  const double last = last_packet_time_;
  return running_ && last > 0 && now() - last < SILENCE_THRESHOLD;
}

// ---- factory -------------------------------------------------------------------------------

std::shared_ptr<NetworkAudioSource> create_network_audio_source(const std::string& device_name,
                                                                const NetworkSourceOptions& o) {
  if (device_name == RTP_VIA_UDP)
    return std::make_shared<RTPAudioSource>(o.console_port, o.radio_port, o.bind_address, o.multicast_group,
                                            RTP_SAMPLE_RATE, o.buffer_duration);
  return std::make_shared<UDPAudioSource>(o.port, o.bind_address, o.sample_rate, o.buffer_duration);
}

std::shared_ptr<NetworkAudioSource> create_network_audio_source(const std::string& device_name,
                                                                const Settings& s) {
  NetworkSourceOptions o;
  o.port = s.udp_audio_port;
  o.bind_address = s.udp_audio_bind_address;
  o.sample_rate = s.audio_sample_rate;
  o.buffer_duration = s.udp_audio_buffer_duration;
  o.console_port = s.rtp_console_port;
  o.radio_port = s.rtp_radio_port;
  o.multicast_group = s.rtp_multicast_group;
  return create_network_audio_source(device_name, o);
}

}  // namespace halvora
