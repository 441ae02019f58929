/*
 * Spreads one incoming audio stream over any number of readers and keeps it continuous when the
 * network pauses. broadcast puts each block of samples, as one shared read-only packet, into the
 * queue of every subscription, and readers draw blocks of a fixed size with
 * read_from_subscription. stream_end_ holds the wall-clock time up to which audio has been
 * supplied; fill_pause and broadcast compare it with the present and add silence for what is
 * missing. subscribers_lock_ guards the subscriber list and this stream state, and each
 * subscription has its own mutex for its queue. The rest sizes the socket's buffer, counts and
 * reports refused or lost data, and creates the source for a device name.
 */
#include "audio_input/network_source.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>

#include "audio_input/rtp_audio_source.hpp"
#include "audio_input/udp_audio_source.hpp"
#include "core/block_size.hpp"
#include "core/clock.hpp"
#include "core/logging.hpp"

namespace halvora {

namespace {
// The system's count for one datagram: about twice its payload plus this, at up to
// DATAGRAMS_PER_SECOND datagrams a second (10 ms of audio each).
constexpr double DATAGRAM_BOOKKEEPING_BYTES = 512;
constexpr double DATAGRAMS_PER_SECOND = 100;
// 2 MiB and 256 MiB bound what is asked of the system, whatever the buffer duration.
constexpr std::size_t LEAST_RECEIVE_BUFFER = 2U << 20;
constexpr std::size_t MOST_RECEIVE_BUFFER = 256U << 20;
// The end of the stream this far ahead of the wall clock (more than a burst and the longest
// datagram's audio) means the wall clock was set back.
constexpr double CLOCK_SET_BACK_S = 5.0;
}  // namespace

// The factory below treats every name other than RTP_VIA_UDP as plain UDP and refuses none, so
// telling network inputs from other devices rests on this test.
bool is_network_audio_input(const std::string& name) {
  return name == UDP_AUDIO_INPUT || name == RTP_VIA_UDP;
}

// ---- subscription ------------------------------------------------------------------------

std::size_t AudioSubscription::queued() const {
  // Counts packets, not samples, and leaves out what a reader has already moved to accumulated_.
  std::lock_guard<std::mutex> lock(m_);
  return queue_.size();
}

std::size_t AudioSubscription::available() const {
  std::lock_guard<std::mutex> lock(m_);
  // Includes the samples taken from the queue but not yet handed out as a block.
  return queued_samples_ + accumulated_.size();
}

std::size_t AudioSubscription::put(const AudioPacket& packet) {
  std::size_t dropped = 0;
  {
    std::lock_guard<std::mutex> lock(m_);
    queue_.push_back(packet);
    queued_samples_ += packet->size();
    // The oldest packets go first, and the newest always stays, even if it alone exceeds the
    // limit. With a limit of 16000 samples and 100 packets of 160 queued, one more makes 16160, so
    // one packet is dropped.
    while (queue_.size() > 1 && (queued_samples_ > max_samples_ || queue_.size() > capacity_)) {
      dropped += queue_.front()->size();
      queued_samples_ -= queue_.front()->size();
      queue_.pop_front();
    }
  }
  // Done after the lock is released, so the woken reader does not run straight into a held mutex.
  cv_.notify_one();
  return dropped;
}

// ---- source --------------------------------------------------------------------------------

NetworkAudioSource::NetworkAudioSource(int sample_rate, double buffer_duration, int channels)
    : sample_rate_(sample_rate),
      channels_(std::max(channels, 1)),
      buffer_duration_(buffer_duration),
      chunk_size_(static_cast<std::size_t>(get_optimal_chunk_size(sample_rate))),
      max_queue_size_(static_cast<long>(sample_rate * 2.0)) {
  clock_ = [] { return unix_time(); };
}

double NetworkAudioSource::buffer_seconds() const {
  // The lower bound applies alike to the subscriptions' limit, the receive buffer and the longest
  // silence filled in, since all of them ask here.
  return std::max(static_cast<double>(buffer_duration_), MIN_BUFFER_SECONDS);
}

std::size_t NetworkAudioSource::receive_buffer_wanted() const {
  const double per_second =
      2.0 * payload_bytes_per_second() + DATAGRAMS_PER_SECOND * DATAGRAM_BOOKKEEPING_BYTES;
  // A payload of 16000 bytes a second counts as 32000 + 51200 = 83200. For 30 s that is 2,496,000
  // bytes; for 10 s it is 832,000, which is raised to the 2 MiB minimum.
  const double bytes = std::ceil(buffer_seconds() * per_second);
  // Limited to 1e12 before the cast, because converting a double too large for the integer type is
  // undefined.
  return std::clamp(static_cast<std::size_t>(std::min(bytes, 1e12)), LEAST_RECEIVE_BUFFER,
                    MOST_RECEIVE_BUFFER);
}

void NetworkAudioSource::size_receive_buffer(UdpSocket& socket) {
  const std::size_t wanted = receive_buffer_wanted();
  const std::size_t granted = socket.set_receive_buffer(wanted);
  // The flag is touched only when the grant falls short, so a sufficient one does not use up the
  // single warning.
  if (granted >= wanted || buffer_warned_.exchange(true)) return;
  // The same rate as in receive_buffer_wanted, so that the granted bytes convert back into seconds
  // of stall.
  const double per_second =
      2.0 * payload_bytes_per_second() + DATAGRAMS_PER_SECOND * DATAGRAM_BOOKKEEPING_BYTES;
  // Linux doubles the size a program asks for and applies rmem_max before doubling, hence half of
  // `wanted` as the suggested limit.
  HLV_WARNING("Network audio: the system grants a receive buffer of {} KB, less than the {} KB "
              "that hold udp_audio_buffer_duration ({:g} s) of datagrams: a stall of the station "
              "longer than about {:.0f} s loses audio. To keep it all, raise the system's limit "
              "(sysctl -w net.core.rmem_max={}) and start the network input again",
              granted / 1024, wanted / 1024, buffer_seconds(),
              static_cast<double>(granted) / per_second, wanted / 2);
}

std::shared_ptr<AudioSubscription> NetworkAudioSource::subscribe() {
  const double time = now();
  const double seconds = buffer_seconds();
  // The queue is bounded both in packets and in samples over all channels: 10 s of 8000 Hz stereo
  // are 160000 samples.
  auto subscription = std::make_shared<AudioSubscription>(
      static_cast<std::size_t>(max_queue_size_),
      static_cast<std::size_t>(seconds * sample_rate_ * channels_), time);
  std::size_t count = 0;
  {
    std::lock_guard<std::mutex> lock(subscribers_lock_);
    subscribers_.push_back(subscription);
    // Counted under the lock but logged after it, so that logging does not hold up broadcast.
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
    // Looks for the same object, not an equal one. A subscription that is not in the list, or was
    // removed before, is passed over without an error.
    auto it = std::find(subscribers_.begin(), subscribers_.end(), subscription);
    if (it != subscribers_.end()) {
      subscribers_.erase(it);
      removed = true;
    }
    count = subscribers_.size();
  }
  if (removed) HLV_DEBUG("Audio subscriber removed, total subscribers: {}", count);
}

void NetworkAudioSource::start_stream(double now) {
  std::lock_guard<std::mutex> lock(subscribers_lock_);
  // Pauses are measured from here. With the end of an earlier run left in place, the first fill
  // after a restart would supply silence for the whole time in between.
  stream_end_ = now;
  filling_pause_ = false;
}

std::size_t NetworkAudioSource::put_locked(const AudioPacket& packet) {
  std::size_t dropped = 0;
  // The caller holds subscribers_lock_, and put takes the subscription's mutex inside it. Code
  // holding a subscription's mutex must therefore not take subscribers_lock_, or the two could
  // deadlock. A packet dropped by two readers counts twice.
  for (const auto& s : subscribers_) dropped += s->put(packet);
  return dropped;
}

// Supplies silence up to `until` and returns the samples dropped for it; the caller holds
// subscribers_lock_. The first silence waits until the gap exceeds FILL_AFTER_S, so ordinary
// jitter adds none. After that filling_pause_ lets every call top it up at once, until a packet
// arrives.
std::size_t NetworkAudioSource::fill_locked(double until) {
  // Not started, or the wall clock was set back: the stream's end is taken to be now.
  if (stream_end_ <= 0 || stream_end_ > until + CLOCK_SET_BACK_S) stream_end_ = until;
  const double pause = until - stream_end_;
  if (pause <= 0 || (!filling_pause_ && pause <= FILL_AFTER_S)) return 0;
  // More than the buffer duration (the process was stopped through a long pause, or the wall
  // clock was set forward) would only be dropped again.
  const double seconds = std::min(pause, buffer_seconds());
  // 0.25 s at 22050 Hz are 5512.5 frames, rounded to 5513. The stream's end then lies slightly
  // past `until`, and the next fill is shorter by that much.
  const auto frames = static_cast<std::size_t>(std::llround(seconds * sample_rate_));
  if (frames == 0) return 0;
  // Counted in whole frames, so that rounding never adds up over a long pause.
  stream_end_ = seconds < pause ? until : stream_end_ + static_cast<double>(frames) / sample_rate_;
  filling_pause_ = true;
  return put_locked(std::make_shared<const std::vector<int16_t>>(frames * channels_, 0));
}

// `samples` are interleaved over the channels. If the stream reaches to 10.05 s and 0.02 s of
// audio arrive at 10.01 s, its end moves to 10.07 s. A burst can push the end no further than
// MAX_AHEAD_S past the packet's own end, which limits how long a following pause goes unnoticed.
void NetworkAudioSource::broadcast(std::vector<int16_t> samples, double arrival, bool may_fill) {
  const double seconds =
      static_cast<double>(samples.size()) / (static_cast<double>(sample_rate_) * channels_);
  // Moved into one read-only vector that all subscriptions share, instead of a copy for each.
  const AudioPacket packet = std::make_shared<const std::vector<int16_t>>(std::move(samples));
  std::size_t dropped = 0;
  {
    std::lock_guard<std::mutex> lock(subscribers_lock_);
    // Under the same lock as the packet itself, so the silence comes before it in every queue.
    if (may_fill) dropped += fill_locked(arrival);
    dropped += put_locked(packet);
    // The packet's audio plays from its arrival, or after the audio before it when that has
    // not run out yet.
    stream_end_ = std::min(std::max(stream_end_, arrival) + seconds, arrival + seconds + MAX_AHEAD_S);
    // The next gap must again exceed FILL_AFTER_S before silence is added.
    filling_pause_ = false;
  }
  report_dropped(dropped);
}

// Meant for times when nothing arrives, as silence is otherwise added only with the next packet. A
// second call with the same time adds nothing.
void NetworkAudioSource::fill_pause(double now) {
  std::size_t dropped = 0;
  {
    std::lock_guard<std::mutex> lock(subscribers_lock_);
    dropped = fill_locked(now);
  }
  report_dropped(dropped);
}

void NetworkAudioSource::report_dropped(std::size_t dropped) {
  if (dropped == 0) return;
  HLV_DEBUG("Dropped audio for slow subscriber");
  // Gives a total only when a line is due; until then the samples add up. 16000 samples of 8000 Hz
  // mono are reported as 2.0 s, summed over all readers.
  if (const auto total = backlog_lines_.add(now(), static_cast<double>(dropped))) {
    HLV_WARNING("Network audio: a reader fell more than {:.1f} s behind; dropped its oldest {:.1f} s "
                "of audio (since the last report) so that it hears the present",
                buffer_seconds(), *total / (static_cast<double>(sample_rate_) * channels_));
  }
}

void NetworkAudioSource::count_received(double now) {
  ++packets_received_;
  // is_active compares this with now(), so the time passed in must come from the same clock.
  last_packet_time_ = now;
}

double NetworkAudioSource::steady_now() {
  // Counts from an arbitrary origin and never jumps, so it suits intervals but must not be mixed
  // with the wall-clock times of now().
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void NetworkAudioSource::log_allowed_senders(const std::vector<AllowedSender>& allowed) {
  if (allowed.empty()) return;
  std::string list;
  for (const auto& a : allowed) {
    if (!list.empty()) list += ", ";
    // An entry without a port appears as the bare address.
    list += address_text(a.address) + (a.port ? ":" + std::to_string(*a.port) : "");
  }
  HLV_INFO("Network audio: taking audio only from the senders in udp_audio_allowed_senders: {}", list);
}

void NetworkAudioSource::log_taken(const std::string& where, const SenderAddress& from,
                                   const SenderDecision& d) {
  if (d.other)
    HLV_INFO("{}: taking audio from {} ({} sent nothing for {:.1f} s)", where, sender_text(from),
             sender_text(*d.other), d.silent_s);
  else
    HLV_INFO("{}: taking audio from {}", where, sender_text(from));
}

void NetworkAudioSource::ignore_datagram(IgnoredSenders& lines, const std::string& where,
                                         const SenderAddress& from, const SenderDecision& d,
                                         double steady) {
  // Counted for every datagram, also when no line is due.
  ++packets_ignored_;
  const auto report = lines.note(from, steady);
  if (!report) return;
  const std::string count = report->first ? "reported at most once a minute"
                                          : std::to_string(report->datagrams) +
                                                " datagrams since the last report";
  // Senders beyond the tracked number share one line without a name, and it leaves before the
  // switch, whose texts each name a single sender.
  if (!report->sender) {
    HLV_WARNING("{}: ignoring datagrams of more than {} other senders ({})", where,
                IgnoredSenders::MAX_TRACKED, count);
    return;
  }
  const std::string sender = sender_text(*report->sender);
  switch (d.verdict) {
    case SenderVerdict::NotListed:
      HLV_WARNING("{}: ignoring {}, which is not in udp_audio_allowed_senders ({})", where, sender,
                  count);
      break;
    case SenderVerdict::AnotherHeld:
      HLV_WARNING("{}: ignoring {} while {} is sending; another sender is taken only after {:g} s "
                  "without a datagram from it ({})",
                  where, sender, d.other ? sender_text(*d.other) : "another sender", SENDER_HOLD_S,
                  count);
      break;
    case SenderVerdict::OtherHost:
      HLV_WARNING("{}: ignoring {}: the other RTP port takes audio from {}, and both ports take "
                  "theirs from one host unless udp_audio_allowed_senders names them ({})",
                  where, sender, address_text(d.other_host), count);
      break;
    default:
      break;
  }
}

void check_datagram_whole(std::size_t size) {
  // Exactly MAX_DATAGRAM_BYTES still passes.
  if (size > MAX_DATAGRAM_BYTES)
    throw std::runtime_error("datagram of " + std::to_string(size) + " bytes is larger than the " +
                             std::to_string(MAX_DATAGRAM_BYTES) + "-byte receive buffer");
}

void NetworkAudioSource::drop_datagram(const std::string& message) {
  count_dropped();
  const auto total = bad_datagram_lines_.add(now(), 1);
  if (!total) return;
  // The total includes the datagram of this message: 5 since the last line are reported as 4 more.
  const long unreported = static_cast<long>(*total) - 1;
  if (unreported > 0)
    HLV_ERROR("{} ({} more bad datagrams dropped since the last report)", message, unreported);
  else
    HLV_ERROR("{}", message);
}

std::vector<int16_t> NetworkAudioSource::read_from_subscription(
    const std::shared_ptr<AudioSubscription>& subscription, std::size_t chunk_size) {
  // `chunk_size` counts samples over all channels, and 0 selects the source's own size.
  if (chunk_size == 0) chunk_size = chunk_size_;
  AudioSubscription& s = *subscription;
  // Long enough for a pause to be filled: nothing arrives in time only when the source does
  // not run.
  const double block_seconds = static_cast<double>(chunk_size) / (static_cast<double>(sample_rate_) * channels_);
  // One deadline covers the whole block, so packets that trickle in do not extend the wait.
  const double limit = std::max({3.0 * block_seconds, block_seconds + FILL_AFTER_S + 0.5, 0.1});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);

  std::unique_lock<std::mutex> lock(s.m_);
  while (s.accumulated_.size() < chunk_size) {
    // The condition is looked at before the clock, so packets already queued are still taken after
    // the deadline has passed.
    if (!s.cv_.wait_until(lock, deadline, [&] { return !s.queue_.empty(); })) break;
    const AudioPacket packet = std::move(s.queue_.front());
    s.queue_.pop_front();
    s.queued_samples_ -= packet->size();
    // Copied, not moved, because other subscriptions may still read the same packet.
    s.accumulated_.insert(s.accumulated_.end(), packet->begin(), packet->end());
  }
  // What is left over stays for the next call: with packets of 160 and a block of 256, two packets
  // are taken and 64 samples remain.
  if (s.accumulated_.size() >= chunk_size) {
    std::vector<int16_t> block(s.accumulated_.begin(), s.accumulated_.begin() + static_cast<long>(chunk_size));
    s.accumulated_.erase(s.accumulated_.begin(), s.accumulated_.begin() + static_cast<long>(chunk_size));
    return block;
  }
  if (!s.accumulated_.empty()) {
    std::vector<int16_t> block = std::move(s.accumulated_);
    // A moved-from vector has no guaranteed content, so it is emptied explicitly before the next
    // read.
    s.accumulated_.clear();
    // At the deadline a partial block is filled up with silence rather than kept back.
    block.resize(chunk_size, 0);
    return block;
  }
  // The block of silence needs nothing from the queue. While active, a chunk of 1600 gives 160
  // samples and a chunk of 256 gives 64.
  lock.unlock();
  // Nothing arrived: a short block while packets still flow, a whole one once they stopped.
  return std::vector<int16_t>(is_active() ? std::min<std::size_t>(160, chunk_size / 4) : chunk_size, 0);
}

NetworkAudioStats NetworkAudioSource::get_stats() const {
  NetworkAudioStats st;
  st.packets_received = packets_received_;
  st.packets_dropped = packets_dropped_;
  st.packets_ignored = packets_ignored_;
  {
    // The lock covers only the list; the counters are read one by one, so the figures need not
    // belong to the same instant.
    std::lock_guard<std::mutex> lock(subscribers_lock_);
    st.subscribers = static_cast<int>(subscribers_.size());
  }
  st.max_queue_size = max_queue_size_;
  st.last_packet_time = last_packet_time_;
  st.is_active = is_active();
  return st;
}

bool NetworkAudioSource::is_active() const {
  // Read once, so that both tests below see the same value even if a packet arrives between them.
  const double last = last_packet_time_;
  // Zero means no packet so far. Silence from fill_pause does not touch this time, so a source
  // that only fills pauses becomes inactive.
  return running_ && last > 0 && now() - last < SILENCE_THRESHOLD;
}

// ---- factory -------------------------------------------------------------------------------

std::shared_ptr<NetworkAudioSource> create_network_audio_source(const std::string& device_name,
                                                                const NetworkSourceOptions& o) {
  // The RTP source gets the fixed RTP_SAMPLE_RATE; the sample rate and channels of the options go
  // only to the UDP source.
  if (device_name == RTP_VIA_UDP)
    return std::make_shared<RTPAudioSource>(o.console_port, o.radio_port, o.bind_address, o.multicast_group,
                                            RTP_SAMPLE_RATE, o.buffer_duration, o.allowed_senders);
  return std::make_shared<UDPAudioSource>(o.port, o.bind_address, o.sample_rate, o.buffer_duration,
                                          o.allowed_senders, o.channels);
}

std::shared_ptr<NetworkAudioSource> create_network_audio_source(const std::string& device_name,
                                                                const Settings& s) {
  NetworkSourceOptions o;
  o.port = s.udp_audio_port;
  o.bind_address = s.udp_audio_bind_address;
  o.sample_rate = s.audio_sample_rate;
  o.buffer_duration = s.udp_audio_buffer_duration;
  // Picking the left or right channel needs a stream with both; every other setting is read as
  // mono.
  o.channels = (s.audio_channel == "left" || s.audio_channel == "right") ? 2 : 1;
  o.console_port = s.rtp_console_port;
  o.radio_port = s.rtp_radio_port;
  o.multicast_group = s.rtp_multicast_group;
  // Bad entries were reported when the settings were read; the good ones are in force.
  o.allowed_senders = parse_sender_list(s.udp_audio_allowed_senders).senders;
  return create_network_audio_source(device_name, o);
}

}  // namespace halvora
