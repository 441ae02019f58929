/*
 * Records the audio that follows a page and passes it on to the files, mails, uploads and commands
 * of the paged groups. start_recording works through one alert on the calling thread: a Recorder
 * opens a block source, waits for the tone to end and for voice, gathers blocks until the minimum
 * is full and a quiet or voice limit is reached, then hands the samples to finish_recording or an
 * installed finisher. Other code steers a running recording through the alert's flags, which the
 * loop looks at once per block. Recordings that run together share the input history and a single
 * playback token.
 */
#include "alerts/recording.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "alerts/alert_command.hpp"
#include "alerts/alert_hooks.hpp"
#include "alerts/audio_files.hpp"
#include "alerts/task_pool.hpp"
#include "alerts/template_tags.hpp"
#include "alerts/upload_files.hpp"
#include "audio_input/capture_stream.hpp"
#include "audio_input/devices.hpp"
#include "audio_input/input_history.hpp"
#include "audio_input/pulse_client.hpp"
#include "core/block_level.hpp"
#include "core/logging.hpp"
#include "core/number_text.hpp"
#include "core/settings.hpp"

namespace halvora {

namespace {

// The longest the tone-end wait waits for a tone that is still present.
constexpr double MAX_TONE_WAIT_SECONDS = 3;
// The wait for voice reads at most this many blocks.
constexpr int VOICE_WAIT_BLOCKS = 50;

// Guards the two replaceable functions below. Recorder::run copies them under the lock and calls
// the copies outside it, so a long recording or finisher does not hold up the setters, and a
// replacement does not disturb a call already under way.
std::mutex injection_mutex;
RecordingSourceFactory source_factory;
RecordingFinisher finisher;

std::string now_text() { return people_time_text(alert_now()); }

// ---- sources ----------------------------------------------------------------------------

// Seconds a recording waits for the station's next block before it records a block of silence
// in its place (the input or the detection loop has stopped).
constexpr auto INPUT_WAIT = std::chrono::milliseconds(3000);
// After a wait that ran out, a last short look: a process that was stopped as a whole finds its
// clocks past every deadline the moment it goes on, before the loop has read again.
constexpr auto INPUT_WAIT_GRACE = std::chrono::milliseconds(300);
// How long a recording waits for the detector to read a block it has read itself.
constexpr auto READING_WAIT = std::chrono::milliseconds(1000);

// The station's input, from the block after the one in which the page was recognised: what
// the detector heard, without a gap, even when recognition came late.
class InputSource : public RecordingSource {
 public:
  // last_ starts at the recognition block, so that reading() has a block to ask about before
  // anything has been read. That happens when recordDelay is 0 and the tone is checked first.
  InputSource(std::string description, std::uint64_t after_block, bool network,
              std::unique_ptr<PlaybackStream> playback)
      : description_(std::move(description)),
        last_(after_block),
        next_(after_block + 1),
        network_(network),
        playback_(std::move(playback)) {}
  ~InputSource() override { close(); }

  // Does not report a dead input to its caller: after both waits run out it returns a block of
  // zeros. The loops in Recorder count blocks, so they still come to an end. next_ is left alone
  // in that case, and the same block is asked for again on the next call.
  std::vector<int16_t> read_block() override {
    std::optional<InputHistory::Read> r = input_history().read(next_, INPUT_WAIT);
    if (!r) r = input_history().read(next_, INPUT_WAIT_GRACE);
    if (!r) {
      // Warned about once per source, not once for each silent block.
      if (!silence_warned_) {
        silence_warned_ = true;
        HLV_WARNING("Alert recording for {}: no audio from the input for {} s - recording "
                    "silence until it returns",
                    description_, std::chrono::duration_cast<std::chrono::seconds>(INPUT_WAIT).count());
      }
      return std::vector<int16_t>(static_cast<std::size_t>(chunk()), 0);
    }
    if (r->skipped > 0) {
      HLV_WARNING("Alert recording for {} fell behind the input: {} blocks were no longer kept",
                  description_, r->skipped);
    }
    // Both positions follow the number that came back, not the one asked for, so blocks that were
    // skipped are not requested again.
    last_ = r->number;
    next_ = r->number + 1;
    // The counter is tested before it is raised, so the first network block is logged and then one
    // in 25.
    if (network_ && reads_++ % 25 == 0) log_network_check(r->block);
    return std::move(r->block);
  }
  // After a substituted block of silence, last_ still names the last real block, so the answer is
  // about that one.
  std::optional<double> reading() override { return input_history().reading(last_, READING_WAIT); }
  bool can_play() const override { return playback_ != nullptr; }
  void play(const std::vector<int16_t>& block) override {
    if (playback_) playback_->write_block(block);
  }
  // One recording can come here more than once: from release_stream, from the end of run and from
  // the destructor. playback_ is not reset, so the stream's own close() has to accept repeated
  // calls.
  void close() override {
    if (playback_) playback_->close();
  }

 private:
  static void log_network_check(const std::vector<int16_t>& block) {
    int lo = 0, hi = 0;
    if (!block.empty()) {
      const auto [mn, mx] = std::minmax_element(block.begin(), block.end());
      lo = *mn;
      hi = *mx;
    }
    HLV_INFO("Alert recording UDP audio check: UDP data: len={}, max_level={}, min={}, max={}",
             block.size(), max_audio_level(block), lo, hi);
  }

  std::string description_;
  std::uint64_t last_;  // the block last returned, or the one the page was recognised in
  std::uint64_t next_;
  bool network_;
  std::unique_ptr<PlaybackStream> playback_;
  bool silence_warned_ = false;
  long reads_ = 0;
};

// Only chooses the wording of a log line; it has no influence on where the audio comes from.
bool pulse_input(const std::string& name) {
  return pulse_api() != nullptr && name.rfind("pulse", 0) == 0;
}

// The output stream for playback during the recording, or none (logged) when it cannot be
// opened: the recording goes on without it.
std::unique_ptr<PlaybackStream> open_playback(const RecordingSourceRequest& request,
                                              const Settings& s) {
  PlaybackStreamOptions options;
  options.channels = (s.audio_channel == "left" || s.audio_channel == "right") ? 2 : 1;
  options.sample_rate = s.audio_sample_rate;
  options.frames = chunk();
  options.output_device_index = s.output_device_index;
  options.output_device_name = s.output_device_name;
  // The configured name is looked up again at this point, and the index from the settings serves
  // only as the fallback when the lookup throws.
  if (!s.output_device_name.empty()) {
    try {
      options.output_device_index =
          get_configured_audio_device_index(s.output_device_name, s.output_device_index, "output")
              .index;
    } catch (const std::exception& e) {
      HLV_WARNING("Alert recording: device re-resolve failed ({}); using cached indices", e.what());
    }
  }
  try {
    auto stream = std::make_unique<PlaybackStream>(options);
    HLV_INFO("Playback during record enabled for {} (output: {})", request.description,
             s.output_device_name.empty() ? "default" : s.output_device_name);
    return stream;
  } catch (const std::exception& e) {
    HLV_WARNING("Playback during record for {} is not possible ({}): recording without it",
                request.description, e.what());
    return nullptr;
  }
}

// ---- the after-recording steps ---------------------------------------------------------

void finish_recording(const AlertPtr& alert, const std::vector<int16_t>& audio) {
  const Settings s = current_settings();
  // A copy taken once: the files, mails and published event all speak of the same groups, even if
  // another group joins the alert meanwhile.
  const std::vector<PagerGroup> groups = alert->pager_groups();
  std::vector<AudioGroup> audio_groups;
  audio_groups.reserve(groups.size());
  for (const auto& g : groups) audio_groups.push_back({g.description, g.alert_time});

  const ProducedAudio produced = produce_audio_files(audio_groups, audio, s);
  if (!produced.completed) {
    // Nothing more is produced for this alert. A temporary WAV that exists is the only copy
    // of the message: it stays where it is.
    std::error_code ec;
    if (!produced.temporary.wav.empty() && std::filesystem::exists(produced.temporary.wav, ec)) {
      HLV_WARNING("The recording for {} is kept as {}", alert->text(), produced.temporary.wav);
    }
    return;
  }

  // The hooks run on the pool after this thread has gone on; each task holds the alert.
  const AlertHooks hooks = alert_hooks();
  // Files are matched to groups by description, and a missing entry becomes an empty path. The
  // mail goes out even when there is no MP3, while the audio alert and the command need one and
  // are skipped.
  for (const PagerGroup& group : groups) {
    const auto found = produced.mp3_files.find(group.description);
    const std::string mp3 = found == produced.mp3_files.end() ? "" : found->second;
    const auto kept_file = produced.kept_files.find(group.description);
    const std::string kept = kept_file == produced.kept_files.end() ? "" : kept_file->second;
    const std::optional<ToneSet> record = Alert::get_tone_dict_for_pager_group(group);
    if (!record) continue;  // unknown tones and tone sets removed meanwhile
    if (hooks.send_emails_for_pager_group) {
      run_async("send_emails_for_pager_group",
                [hook = hooks.send_emails_for_pager_group, alert, group, r = *record, kept] {
                  hook(*alert, group, r, kept);
                });
    }
    if (mp3.empty()) {
      HLV_DEBUG("No MP3 file for {} - no audio alert or post-email command", group.description);
      continue;
    }
    if (hooks.send_cvn_audio_alert_for_pager_group) {
      // The audio alert queues itself on the pool, naming the pre-alert answered by now.
      PagerGroup current = group;
      for (const PagerGroup& g : alert->pager_groups()) {
        if (g.description == group.description) current = g;
      }
      hooks.send_cvn_audio_alert_for_pager_group(*alert, current, *record, mp3);
    }
    execute_post_email_command(record->postEmailCommand, group.description, group.alert_time, mp3);
  }

  // Mail tasks may still be waiting in the pool at this point. They were given the kept path and
  // not the temporary one, so they do not depend on what is deleted here.
  delete_temporary_audio_files(produced.temporary);
  if (hooks.upload_files) hooks.upload_files(*alert, upload_file_list(*alert, produced.mp3_files));
  if (hooks.recording_finished) {
    try {
      std::vector<std::string> tone_sets;
      std::vector<std::string> files;
      for (const PagerGroup& group : groups) {
        tone_sets.push_back(group.description);
        const auto kept = produced.kept_files.find(group.description);
        // Several groups can share one file, which must then be listed once. The tone sets above
        // include groups that the loop skipped for want of a record.
        if (kept != produced.kept_files.end() && std::find(files.begin(), files.end(), kept->second) == files.end())
          files.push_back(kept->second);
      }
      // Samples divided by rate: 330750 samples at 11025 Hz are 30 seconds. The max keeps a rate
      // of 0 from dividing by zero.
      const double seconds = static_cast<double>(audio.size()) / std::max(s.audio_sample_rate, 1);
      hooks.recording_finished(tone_sets, seconds, files, alert_now());
    } catch (...) {
      HLV_EXCEPTION("Error publishing the recording");
    }
  }
  HLV_INFO("RECORDING COMPLETE for {} at {}", alert->text(), format_decimal(alert_now()));
}

// ---- the recording thread ---------------------------------------------------------------

class Recorder {
 public:
  // The settings are copied once, so a change of threshold or voice limit takes effect with the
  // next recording, not in the middle of this one.
  Recorder(AlertPtr alert, ToneSet record)
      : alert_(std::move(alert)), record_(std::move(record)), s_(current_settings()) {
    rate_ = s_.audio_sample_rate;
    chunk_ = chunk();
    bps_ = static_cast<double>(rate_) / chunk_;
    threshold_ = s_.audio_threshold;
  }

  void run();

 private:
  std::vector<int16_t> read() { return source_->read_block(); }
  // Whether the record's tone is in the last block read: as the detector read that block, so
  // that a recording that starts late (a backlog) judges the tone's end where it was; what the
  // detector hears now when that is unknown.
  bool tone_present(const ToneSet& record) {
    if (const std::optional<double> heard = source_->reading()) return is_tone_heard_in(record, *heard);
    return is_tone_still_present(record);
  }
  void wait_for_tone_end(const ToneSet& record, const std::string& reason);
  // Reads up to 50 blocks until one's signed peak is above the threshold; returns the count.
  int wait_for_voice(bool network_counts_faster);
  bool record_proper(std::vector<int16_t>& audio, long& i, long& quiet, long& loud);
  void end_of_recording(const std::vector<int16_t>& audio, long i, long quiet, long loud);
  void abort_path();
  void release_stream();

  AlertPtr alert_;
  ToneSet record_;
  Settings s_;
  std::string description_;
  int rate_ = 11025, chunk_ = 2048, threshold_ = 0;
  // Blocks per second, the factor that turns configured seconds into block counts: 11025 / 2048 is
  // about 5.38.
  double bps_ = 0;
  long minimum_ = 0;
  // Limits in blocks, kept as fractions and compared with whole counts. A releaseTime of 5 s gives
  // about 26.9, so the 27th quiet block in a row reaches it.
  double release_limit_ = 0, vox_limit_ = 0;
  std::unique_ptr<RecordingSource> source_;
};

// The waits are measured in audio read, not in time passed: a recording that starts behind the
// input (recognition came late) reads its first blocks faster than real time.
void Recorder::wait_for_tone_end(const ToneSet& record, const std::string& reason) {
  // With 2048 samples at 11025 Hz a block lasts about 0.186 s, so a recordDelay of 2 s takes 11
  // blocks. The blocks read in this method are thrown away and do not become part of the
  // recording.
  const double block_seconds = static_cast<double>(chunk_) / rate_;
  HLV_INFO("Delay timer for {} recording: {} {}", reason, record.description, now_text());
  HLV_INFO("Waiting {}s minimum delay...", format_decimal(record.recordDelay));
  double heard = 0;
  while (heard < record.recordDelay) {
    read();
    heard += block_seconds;
  }
  double tone_heard = 0;
  while (tone_present(record)) {
    // Checked before reading on, so at 0.186 s a block the wait gives up after 17 blocks, when
    // about 3.16 s have been heard. A detector stuck on the tone cannot hold the recording back
    // for longer.
    if (tone_heard > MAX_TONE_WAIT_SECONDS) {
      HLV_WARNING("Tone still present after {}s - proceeding anyway",
                  static_cast<int>(MAX_TONE_WAIT_SECONDS));
      break;
    }
    HLV_INFO("Tone still present - waiting for it to end: {}", record.description);
    read();
    tone_heard += block_seconds;
  }
  HLV_INFO("Delay complete for {} recording: {} (total: {:.1f}s) {}", reason, record.description,
           heard + tone_heard, now_text());
}

// The result is a weighted count, not the number of blocks read. A network block whose peak is
// exactly 0 counts as 4, so pure silence ends the wait after 13 blocks instead of 50. The block
// that exceeds the threshold is used up here; the recording begins with the one after it.
int Recorder::wait_for_voice(bool network_counts_faster) {
  int count = 0;
  while (count < VOICE_WAIT_BLOCKS) {
    const std::vector<int16_t> block = read();
    const int peak = block.empty() ? 0 : *std::max_element(block.begin(), block.end());
    if (peak > threshold_) {
      HLV_INFO("threshold exceeded");
      break;
    }
    count += (network_counts_faster && peak == 0) ? 4 : 1;
  }
  return count;
}

// Has to work at any stage, since run() also calls it after an exception: source_ may still be
// null, and everything may already have been released once.
void Recorder::release_stream() {
  if (source_) source_->close();
  alert_->is_recording = false;
  free_playback_token(description_);
}

// Returns false only for a redundant abort, and the caller must then drop the audio. quiet counts
// the current run of silence and loud counts all voice blocks since the last start. Both also run
// during the minimum, so a message that went silent early ends as soon as the minimum is full.
bool Recorder::record_proper(std::vector<int16_t>& audio, long& i, long& quiet, long& loud) {
  // The lower bound of 1 protects the modulo operations below when a block lasts longer than a
  // second.
  const int per_second = std::max(1, static_cast<int>(bps_));
  const int per_five_seconds = std::max(1, static_cast<int>(5 * bps_));
  const std::shared_ptr<NetworkAudioSource> network = udp_audio_source();
  // The <= gives one block more than the minimum: 30 s at 5.38 blocks per second make minimum_
  // 161, so at least 162 blocks are read. A releaseTime of 0 makes the second part false at once,
  // and the recording stops right there.
  while (i <= minimum_ || (quiet < release_limit_ && loud < vox_limit_)) {
    if (alert_->redundant_abort_requested) {
      HLV_INFO("Redundant duplicate detected - aborting recording for {}", description_);
      return false;
    }
    const std::vector<int16_t> block = read();
    audio.insert(audio.end(), block.begin(), block.end());

    if (alert_->playback_during_record && source_->can_play()) {
      std::lock_guard<std::mutex> lock(playback_token_lock);
      // Several recordings can run together, but one output is enough: the first to find the token
      // empty plays and keeps it until release_stream gives it up. A failing output is ignored,
      // since the recording matters more than the playback.
      if (playback_token.empty() || playback_token == description_) {
        try {
          source_->play(block);
        } catch (...) {
        }
        playback_token = description_;
      }
    }

    if (alert_->restart_recording) {
      HLV_INFO("found a new tone to add to an existing alert thread - extending recording");
      if (const std::optional<ToneSet> joining = alert_->take_restart_tone_dict()) {
        HLV_INFO("Waiting for stacked tone to finish before restarting recording");
        wait_for_tone_end(*joining, "restart");
        HLV_INFO("waiting for audio {} {}", joining->description, now_text());
        HLV_INFO("threshold value: {}", threshold_);
        wait_for_voice(false);
      }
      audio.clear();
      alert_->restart_recording = false;
      // Taken a second time to empty the slot: a tone set that arrived during the waits above
      // would otherwise be left over for a later restart.
      alert_->take_restart_tone_dict();
      i = quiet = loud = 0;
      // The block just read went with the dropped audio: the recording starts over with the
      // next block as its first, so that it again holds the minimum and one block more.
      continue;
    }

    const int level = max_audio_level(block);
    if (level > threshold_) {
      // Voice starts and pauses several times a second: these go to the debug log.
      if (quiet > 0) {
        HLV_DEBUG("Recording: audio detected after {:.1f}s quiet (level={}, threshold={})",
                  quiet / bps_, level, threshold_);
      }
      // Only the quiet run starts again with voice. loud keeps adding up across pauses, so steady
      // talk with short breaks still reaches the voice limit.
      quiet = 0;
      ++loud;
    } else {
      ++quiet;
      if (quiet == 1 || quiet % per_second == 0) {
        HLV_DEBUG("Recording: silence detected (level={}, threshold={}), quiet for {:.1f}s/{}s",
                  level, threshold_, quiet / bps_, format_decimal(record_.releaseTime));
      }
    }
    // Every 5 s in the log; each second of quiet besides in the debug log.
    const bool five_seconds = i % per_five_seconds == 0;
    if (five_seconds || (quiet > 0 && quiet % per_second == 0)) {
      HLV_LOG_AT(program_logger(), five_seconds ? spdlog::level::info : spdlog::level::debug,
                 "Recording progress: {:.1f}s elapsed, quiet_samples={}/{:.0f}, release_time={}s, {}",
                 static_cast<double>(i) * chunk_ / rate_, quiet, release_limit_,
                 format_decimal(record_.releaseTime),
                 network && network->is_active() ? "UDP Active" : "UDP Inactive");
    }
    ++i;
  }
  return true;
}

// Only writes to the log. The elapsed time comes from the block count and the duration from the
// samples, so the two drift apart when blocks arrive in a size other than chunk_.
void Recorder::end_of_recording(const std::vector<int16_t>& audio, long i, long quiet,
                                long loud) {
  const double elapsed = static_cast<double>(i) * chunk_ / rate_;
  const double max_vox = s_.max_vox_extend_seconds;
  HLV_INFO("Recording ended after {:.1f}s (min_record_time={:.1f}s)", elapsed,
           static_cast<double>(minimum_) * chunk_ / rate_);
  const double duration = static_cast<double>(audio.size()) / rate_;
  HLV_INFO("Actual audio duration: {:.1f}s ({} bytes of audio data)", duration, audio.size() * 2);
  if (std::abs(duration - elapsed) > 1.0) {
    HLV_WARNING("Duration mismatch: expected {:.1f}s but got {:.1f}s (diff: {:.1f}s)", elapsed,
                duration, std::abs(duration - elapsed));
  }
  HLV_INFO("Final state: quiet_samples={} ({:.1f}s), release_time={}s", quiet, quiet / bps_,
           format_decimal(record_.releaseTime));
  HLV_INFO("VOX state: total_vox_samples={} ({:.1f}s), max_vox_extend={}s", loud, loud / bps_,
           format_decimal(max_vox));
  if (quiet > release_limit_) {
    HLV_INFO("Recording ended due to silence: quiet for {:.1f}s > release_time {}s", quiet / bps_,
             format_decimal(record_.releaseTime));
  } else if (loud >= vox_limit_) {
    HLV_INFO("Recording ended due to max VOX extend time: {:.1f}s >= {}s", loud / bps_,
             format_decimal(max_vox));
  } else {
    HLV_INFO("Recording ended at the minimum record period - no VOX extension due to release time");
  }
}

// Does for an aborted recording what the end of run() does for a finished one, then arranges for
// the tone set to be reset. Unknown tones are left out because the delay is looked up in the tone
// table.
void Recorder::abort_path() {
  release_stream();
  alert_->remove_from_alert_list();
  if (record_.unknown_tone) return;
  try {
    const auto ignore_after = tone_config_dict().with_lock([&](const std::vector<ToneSet>& records) {
      for (const auto& r : records) {
        if (r.description == description_) return r.ignoreAfter;
      }
      throw std::runtime_error("'" + description_ + "' is not in the tone table");
    });
    const AlertHooks hooks = alert_hooks();
    const double redundant_delay = hooks.redundancy ? hooks.redundancy().redundant_delay : 0.0;
    // An ignoreAfter of 60 with a redundant delay of 10 waits 50 s; when the delay is the larger
    // of the two, the reset comes at once.
    const double delay = std::max(ignore_after - redundant_delay, 0.0);
    // The thread outlives this Recorder, so it gets copies of the delay and the description and
    // must not touch members.
    std::thread([delay, d = description_] { reset_tones(delay, d); }).detach();
    HLV_INFO("Scheduled redundant tone reset for '{}' after {} seconds (recording aborted)",
             description_, format_decimal(delay));
  } catch (const std::exception& e) {
    HLV_WARNING("Error scheduling redundant tone reset: {}", e.what());
  }
}

void Recorder::run() {
  try {
    const PagerGroup primary = alert_->primary_group();
    // Set before anything else that uses it: the source request, the log lines and the playback
    // token all go by this description.
    description_ = primary.description;
    alert_->set_audio_filename(audio_paths(primary.description, primary.alert_time).wav);

    const RecordingSourceRequest request{description_, alert_->playback_during_record.load(),
                                         record_.heard_in_block};
    RecordingSourceFactory factory;
    {
      std::lock_guard<std::mutex> lock(injection_mutex);
      factory = source_factory;
    }
    source_ = factory ? factory(request) : open_recording_source(request);

    minimum_ = static_cast<long>(bps_ * record_.recordSeconds);
    release_limit_ = record_.releaseTime * bps_;
    vox_limit_ = static_cast<double>(s_.max_vox_extend_seconds) * bps_;
    HLV_INFO("Processing tone '{}' with recordSeconds={}", description_,
             format_decimal(record_.recordSeconds));
    HLV_INFO("Recording parameters: record_seconds={}s, release_time={}s, audio_threshold={}",
             format_decimal(record_.recordSeconds), format_decimal(record_.releaseTime),
             threshold_);

    wait_for_tone_end(record_, "initial");
    HLV_INFO("waiting for audio {} {}", description_, now_text());
    HLV_INFO("threshold value: {}", threshold_);
    const int count = wait_for_voice(s_.udp_audio_enabled == 1);
    HLV_INFO("threshold check completed after {} iterations - proceeding to recording phase",
             count + 1);

    alert_->is_recording = true;
    HLV_INFO("recording audio {} {}", description_, now_text());
    std::vector<int16_t> audio;
    // Only a first estimate that saves reallocation. Pauses between voice blocks can make the
    // recording longer, and the vector then grows.
    audio.reserve(static_cast<std::size_t>((minimum_ + 2 + vox_limit_) * chunk_));
    long i = 0, quiet = 0, loud = 0;
    if (!record_proper(audio, i, quiet, loud)) {
      abort_path();
      return;
    }
    end_of_recording(audio, i, quiet, loud);
    // Released before the files are made, so another recording can take the playback token during
    // that work. The alert itself stays in the alert list until the finisher has returned.
    release_stream();

    RecordingFinisher finish;
    {
      std::lock_guard<std::mutex> lock(injection_mutex);
      finish = finisher;
    }
    if (finish) {
      finish(alert_, audio);
    } else {
      finish_recording(alert_, audio);
    }
  } catch (...) {
    HLV_EXCEPTION("Error in start_recording");
    release_stream();
  }
  if (source_) source_->close();
  alert_->remove_from_alert_list();
}

}  // namespace

std::unique_ptr<RecordingSource> open_recording_source(const RecordingSourceRequest& request) {
  const Settings s = current_settings();
  const std::shared_ptr<NetworkAudioSource> udp = udp_audio_source();
  // Network input counts only while its source is active; otherwise the station's own input is
  // named in the log. Playback is opened for the latter alone, so with network audio can_play() is
  // false whatever the request says.
  const bool network = network_mode() && udp && udp->is_active();
  std::unique_ptr<PlaybackStream> playback;
  if (network) {
    HLV_INFO("Using UDP audio source for alert recording: {}", request.description);
  } else {
    HLV_INFO("Alert recording for {} takes the station's input at {} Hz{}", request.description,
             s.audio_sample_rate,
             pulse_input(s.input_device_name) ? " (PulseAudio input: " + s.input_device_name + ")"
                                              : "");
    if (request.playback) playback = open_playback(request, s);
  }
  if (!request.playback) HLV_DEBUG("Playback during record disabled for {}", request.description);
  // Block 0 stands for an unknown recognition block, and the recording then starts with the next
  // block to arrive.
  const std::uint64_t after =
      request.after_block != 0 ? request.after_block : input_history().newest();
  return std::make_unique<InputSource>(request.description, after, network, std::move(playback));
}

// An empty function brings back the built-in source. Recordings that have already opened theirs
// are not affected.
void set_recording_source_factory(RecordingSourceFactory factory) {
  std::lock_guard<std::mutex> lock(injection_mutex);
  source_factory = std::move(factory);
}

void set_recording_finisher(RecordingFinisher f) {
  std::lock_guard<std::mutex> lock(injection_mutex);
  finisher = std::move(f);
}

// Returns only when the recording and its follow-up steps are over, so it needs a thread of its
// own. The catch here covers what run() cannot, such as a failure while the Recorder is being
// built; an exception leaving a thread would end the program.
void start_recording(AlertPtr alert, ToneSet record) {
  try {
    Recorder(std::move(alert), std::move(record)).run();
  } catch (...) {
    HLV_EXCEPTION("Error in start_recording");
  }
}

}  // namespace halvora
