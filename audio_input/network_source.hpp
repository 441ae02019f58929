// Network audio input: raw PCM over UDP or RTP G.711 over UDP, fanned out to subscribers.
//
// A source receives datagrams on threads of its own and hands every packet's samples, whole,
// to each subscription's bounded queue. Every reader (the detection loop, each alert recording)
// holds a subscription of its own and assembles its own blocks from it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/settings.hpp"

#include "core/line_throttle.hpp"

namespace halvora {

inline constexpr const char* UDP_AUDIO_INPUT = "UDP Audio Input";
inline constexpr const char* RTP_VIA_UDP = "RTP via UDP";
inline constexpr int RTP_SAMPLE_RATE = 8000;
// At most this many bytes of a datagram are taken.
inline constexpr std::size_t MAX_DATAGRAM_BYTES = 8192;

// Throws std::runtime_error for a datagram longer than the receive buffer (cut off by it).
void check_datagram_whole(std::size_t size);

// True when `name` is one of the two network pseudo-devices.
bool is_network_audio_input(const std::string& name);

using AudioPacket = std::shared_ptr<const std::vector<int16_t>>;

// One reader's view of a network source: a bounded FIFO of packets and the samples that
// reader has taken from the queue but not yet returned.
class AudioSubscription {
 public:
  // At most `capacity` packets and `max_samples` samples wait in the queue.
  AudioSubscription(std::size_t capacity, std::size_t max_samples, double subscribed_at)
      : capacity_(capacity), max_samples_(max_samples), subscribed_at_(subscribed_at) {}

  double subscribed_at() const { return subscribed_at_; }
  std::size_t queued() const;

 private:
  friend class NetworkAudioSource;
  // Queues the packet; when the queue then holds more than its bounds, the oldest packets go
  // (the reader fell behind: it should hear what is happening now). Returns the samples
  // dropped.
  std::size_t put(const AudioPacket& packet);
  void clear();

  const std::size_t capacity_;
  const std::size_t max_samples_;
  std::size_t queued_samples_ = 0;  // under m_
  const double subscribed_at_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<AudioPacket> queue_;
  std::vector<int16_t> accumulated_;
};

struct NetworkAudioStats {
  long packets_received = 0;
  long packets_dropped = 0;
  int subscribers = 0;
  long max_queue_size = 0;
  double last_packet_time = 0;
  bool is_active = false;
};

// The subscriber fan-out and the statistics both source kinds share.
class NetworkAudioSource {
 public:
  NetworkAudioSource(int sample_rate, double buffer_duration);
  virtual ~NetworkAudioSource() = default;
  NetworkAudioSource(const NetworkAudioSource&) = delete;
  NetworkAudioSource& operator=(const NetworkAudioSource&) = delete;

  virtual void start() = 0;
  virtual void stop() = 0;
  // "raw" or "rtp".
  virtual std::string protocol() const = 0;

  bool running() const { return running_; }
  int sample_rate() const { return sample_rate_; }
  double buffer_duration() const { return buffer_duration_; }
  std::size_t chunk_size() const { return chunk_size_; }
  long max_queue_size() const { return max_queue_size_; }

  virtual std::shared_ptr<AudioSubscription> subscribe();
  virtual void unsubscribe(const std::shared_ptr<AudioSubscription>& subscription);
  // Exactly `chunk_size` samples (0: the source's own), or a short block of silence when
  // nothing arrived in time.
  virtual std::vector<int16_t> read_from_subscription(const std::shared_ptr<AudioSubscription>& subscription,
                                                      std::size_t chunk_size = 0);
  NetworkAudioStats get_stats() const;
  // Running, and the last counted packet is younger than one second.
  virtual bool is_active() const;

  // Seconds without a counted packet after which the source is inactive.
  static constexpr double SILENCE_THRESHOLD = 1.0;
  // Seconds between two log lines about bad datagrams of one source.
  static constexpr double DROP_LOG_INTERVAL_S = 5.0;
  // Seconds between two warnings about audio dropped for a reader that fell behind.
  static constexpr double BACKLOG_LOG_INTERVAL_S = 10.0;
  // The shortest queue, in seconds of audio, whatever the buffer duration says.
  static constexpr double MIN_BUFFER_SECONDS = 0.5;

 protected:
  // Wall-clock seconds; replaceable so that time-dependent rules can be tested.
  double now() const { return clock_(); }
  void set_clock(std::function<double()> clock) { clock_ = std::move(clock); }

  // One packet's samples to every subscriber, without waiting. A subscriber more than the
  // buffer duration behind loses its oldest audio, with a warning at most every 10 s.
  void broadcast(std::vector<int16_t> samples);
  void count_received(double now);
  void count_dropped() { ++packets_dropped_; }
  // Counts a datagram that cannot be taken as audio and logs the error, at most one line per
  // DROP_LOG_INTERVAL_S for the source: a line names how many were dropped since the last
  // one, so a flood of bad datagrams cannot flood the log.
  void drop_datagram(const std::string& message);
  // After a second of silence (at most every 5 s): empties the queues of subscriptions older
  // than 10 s, so that stale audio is not delivered when packets resume.
  void clear_after_silence(double now);

  std::atomic<bool> running_{false};

 private:
  std::function<double()> clock_;
  const int sample_rate_;
  const double buffer_duration_;
  const std::size_t chunk_size_;
  const long max_queue_size_;

  mutable std::mutex subscribers_lock_;
  std::vector<std::shared_ptr<AudioSubscription>> subscribers_;

  std::atomic<long> packets_received_{0};
  std::atomic<long> packets_dropped_{0};
  std::atomic<double> last_packet_time_{0};
  double last_clear_time_ = 0;  // receive threads only, under clear_mutex_
  std::mutex clear_mutex_;
  LineThrottle bad_datagram_lines_{DROP_LOG_INTERVAL_S};
  LineThrottle backlog_lines_{BACKLOG_LOG_INTERVAL_S};
};

struct NetworkSourceOptions {
  int port = 4001;
  std::string bind_address = "0.0.0.0";
  int sample_rate = 8000;
  double buffer_duration = 2.0;
  int console_port = 0;
  int radio_port = 0;
  std::string multicast_group;
};

// Creates (does not start) an RTP source for "RTP via UDP", otherwise a raw UDP source.
std::shared_ptr<NetworkAudioSource> create_network_audio_source(const std::string& device_name,
                                                                const NetworkSourceOptions& options);
// The same from the network settings.
std::shared_ptr<NetworkAudioSource> create_network_audio_source(const std::string& device_name,
                                                                const Settings& settings);

}  // namespace halvora
