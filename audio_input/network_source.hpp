// Network audio input: raw PCM over UDP or RTP G.711 over UDP, fanned out to subscribers.
//
// A source receives datagrams on threads of its own and hands every packet's samples, whole,
// to each subscription's bounded queue. Every reader holds a subscription of its own and
// assembles its own blocks from it.
//
// The stream a source delivers is continuous, like a sound card's: while no audio arrives (a
// feed that sends nothing between transmissions, a sender that stopped), the source delivers
// silence at the pace of the clock, so that a reader's audio time stays the time on the air and
// a message that comes after a pause arrives where it was spoken. Audio that waits (the process
// was stopped, the computer was busy) is kept, up to the buffer duration, and read as a backlog.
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

#include "audio_input/sender_choice.hpp"
#include "audio_input/udp_socket.hpp"
#include "core/line_throttle.hpp"
#include "core/sender_list.hpp"
#include "core/settings.hpp"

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
  // Packets in the queue.
  std::size_t queued() const;
  // Samples the reader can take at once: the queued ones and those kept from its last read.
  std::size_t available() const;

 private:
  friend class NetworkAudioSource;
  // Queues the packet; when the queue then holds more than its bounds, the oldest packets go
  // (the reader fell behind: it should hear what is happening now). Returns the samples
  // dropped.
  std::size_t put(const AudioPacket& packet);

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
  long packets_ignored = 0;  // from senders other than the one taken
  int subscribers = 0;
  long max_queue_size = 0;
  double last_packet_time = 0;
  bool is_active = false;
};

// The subscriber fan-out and the statistics both source kinds share.
class NetworkAudioSource {
 public:
  // `channels`: 2 when the raw stream is interleaved stereo (audio_channel "left" or "right").
  NetworkAudioSource(int sample_rate, double buffer_duration, int channels = 1);
  virtual ~NetworkAudioSource() = default;
  NetworkAudioSource(const NetworkAudioSource&) = delete;
  NetworkAudioSource& operator=(const NetworkAudioSource&) = delete;

  virtual void start() = 0;
  virtual void stop() = 0;
  // "raw" or "rtp".
  virtual std::string protocol() const = 0;

  bool running() const { return running_; }
  int sample_rate() const { return sample_rate_; }
  int channels() const { return channels_; }
  double buffer_duration() const { return buffer_duration_; }
  // The seconds of audio a reader may fall behind before its oldest audio is dropped.
  double buffer_seconds() const;
  std::size_t chunk_size() const { return chunk_size_; }
  long max_queue_size() const { return max_queue_size_; }

  virtual std::shared_ptr<AudioSubscription> subscribe();
  virtual void unsubscribe(const std::shared_ptr<AudioSubscription>& subscription);
  // Exactly `chunk_size` samples (0: the source's own), or a short block of silence when
  // nothing arrived in time (the source is stopped or its receive thread hangs; while it runs,
  // silence fills every pause in the feed).
  virtual std::vector<int16_t> read_from_subscription(const std::shared_ptr<AudioSubscription>& subscription,
                                                      std::size_t chunk_size = 0);
  NetworkAudioStats get_stats() const;
  // Running, and the last counted packet is younger than one second.
  virtual bool is_active() const;
  // The senders being taken now, for the status page ("10.0.0.5:40000"); empty: none.
  virtual std::string held_senders() const { return ""; }

  // Seconds without a counted packet after which the source is inactive.
  static constexpr double SILENCE_THRESHOLD = 1.0;
  // Seconds between two log lines about bad datagrams of one source.
  static constexpr double DROP_LOG_INTERVAL_S = 5.0;
  // Seconds between two warnings about audio dropped for a reader that fell behind.
  static constexpr double BACKLOG_LOG_INTERVAL_S = 10.0;
  // The shortest queue, in seconds of audio, whatever the buffer duration says.
  static constexpr double MIN_BUFFER_SECONDS = 0.5;
  // Seconds without audio after which the pause is filled with silence (from its start). Far
  // above the jitter of a network, so that late packets are never taken for a pause.
  static constexpr double FILL_AFTER_S = 0.5;
  // How far the end of the stream may run ahead of the last arrival (a sender that sent a
  // burst): a pause after a burst is filled from at most this far past it.
  static constexpr double MAX_AHEAD_S = 1.0;

  // The receive buffer that holds the buffer duration's worth of datagrams, as the system
  // counts them (about twice the payload plus half a kilobyte each, at up to 100 datagrams a
  // second), at least 2 MB.
  std::size_t receive_buffer_wanted() const;

 protected:
  // Wall-clock seconds; replaceable so that time-dependent rules can be tested.
  double now() const { return clock_(); }
  // Seconds on the steady clock, for the choice of sender (a wall clock that is set forward
  // must not let a sender go).
  static double steady_now();
  void set_clock(std::function<double()> clock) { clock_ = std::move(clock); }

  // The stream starts now: a pause is counted from here until the first packet.
  void start_stream(double now);
  // One packet's samples, received at `arrival` (wall clock), to every subscriber, without
  // waiting; a pause before it is filled first, when `may_fill` (no socket of the source holds
  // a datagram that arrived earlier). A subscriber more than the buffer duration behind loses
  // its oldest audio, with a warning at most every 10 s.
  void broadcast(std::vector<int16_t> samples, double arrival, bool may_fill = true);
  // Nothing waits to be read at `now` (wall clock): when no audio has arrived for FILL_AFTER_S,
  // silence from the end of the stream up to now (at most the buffer duration of it).
  void fill_pause(double now);
  // Asks `socket` for the receive buffer of receive_buffer_wanted() and warns, once per
  // source, when the system grants less.
  void size_receive_buffer(UdpSocket& socket);
  // Bytes of payload per second of audio.
  virtual double payload_bytes_per_second() const { return 2.0 * sample_rate_ * channels_; }
  void count_received(double now);
  void count_dropped() { ++packets_dropped_; }
  // Logs the allow-list in force when it names any sender.
  static void log_allowed_senders(const std::vector<AllowedSender>& allowed);
  // Logs that the input took a new sender (`where`: "Network audio", "RTP port 5004 (radio)").
  static void log_taken(const std::string& where, const SenderAddress& from, const SenderDecision& d);
  // Counts a datagram dropped because its sender is not the one taken, and logs it: at most
  // one warning per sender per minute (`lines` belongs to one receive thread).
  void ignore_datagram(IgnoredSenders& lines, const std::string& where, const SenderAddress& from,
                       const SenderDecision& d, double steady);
  // Counts a datagram that cannot be taken as audio and logs the error, at most one line per
  // DROP_LOG_INTERVAL_S for the source: a line names how many were dropped since the last
  // one, so a flood of bad datagrams cannot flood the log.
  void drop_datagram(const std::string& message);

  std::atomic<bool> running_{false};

 private:
  // Silence up to `until`, under subscribers_lock_; returns the samples dropped.
  std::size_t fill_locked(double until);
  std::size_t put_locked(const AudioPacket& packet);
  void report_dropped(std::size_t dropped);

  std::function<double()> clock_;
  const int sample_rate_;
  const int channels_;
  const double buffer_duration_;
  const std::size_t chunk_size_;
  const long max_queue_size_;

  // Guards the subscribers and the stream's end: a packet and the silence before it reach
  // every subscriber in one order.
  mutable std::mutex subscribers_lock_;
  std::vector<std::shared_ptr<AudioSubscription>> subscribers_;
  double stream_end_ = 0;      // wall-clock time at which the audio delivered runs out
  bool filling_pause_ = false;  // silence is being delivered: no audio since the last fill

  std::atomic<long> packets_received_{0};
  std::atomic<long> packets_dropped_{0};
  std::atomic<long> packets_ignored_{0};
  std::atomic<double> last_packet_time_{0};
  std::atomic<bool> buffer_warned_{false};
  LineThrottle bad_datagram_lines_{DROP_LOG_INTERVAL_S};
  LineThrottle backlog_lines_{BACKLOG_LOG_INTERVAL_S};
};

struct NetworkSourceOptions {
  int port = 4001;
  std::string bind_address = "0.0.0.0";
  int sample_rate = 8000;
  double buffer_duration = 30.0;
  int channels = 1;  // raw PCM: 2 for interleaved stereo
  int console_port = 0;
  int radio_port = 0;
  std::string multicast_group;
  std::vector<AllowedSender> allowed_senders;  // empty: any sender
};

// Creates (does not start) an RTP source for "RTP via UDP", otherwise a raw UDP source.
std::shared_ptr<NetworkAudioSource> create_network_audio_source(const std::string& device_name,
                                                                const NetworkSourceOptions& options);
// The same from the network settings.
std::shared_ptr<NetworkAudioSource> create_network_audio_source(const std::string& device_name,
                                                                const Settings& settings);

}  // namespace halvora
