// The recording of one alert: wait for the tone to end and for voice, record for the tone set's
// length plus a voice-operated extension (restarting when a further tone set joins), optionally
// play it to the output, then write the temporary WAV and hand it to the after-recording steps.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "alerts/alert.hpp"
#include "recognition/tone_set.hpp"

namespace halvora {

// Where one recording's blocks come from: by default the station's input as the detection loop
// read it (input_history), from the block after the one in which the page was recognised.
class RecordingSource {
 public:
  virtual ~RecordingSource() = default;
  // One block of one channel. Throws when the source fails.
  virtual std::vector<int16_t> read_block() = 0;
  // What the detector read in the last block returned (before the first: in the block in which
  // the page was recognised); none when unknown, and then the tone's end is judged by what the
  // detector hears now.
  virtual std::optional<double> reading() { return std::nullopt; }
  // True when blocks can be played back (an output stream is open).
  virtual bool can_play() const { return false; }
  // Writes one block to the output; may throw (the caller ignores failures).
  virtual void play(const std::vector<int16_t>& /*block*/) {}
  // Releases the stream or subscription; never throws; harmless twice.
  virtual void close() {}
};

struct RecordingSourceRequest {
  std::string description;
  bool playback = false;  // the alert asks for playback during recording
  // The input block in which the page was recognised; 0: the newest block when the source opens.
  std::uint64_t after_block = 0;
};

// Opens the source of one recording: the input history from the block after `after_block`,
// and an output stream for playback when asked for and the input is the sound card (a playback
// stream that cannot be opened is logged and the recording goes on without it).
using RecordingSourceFactory =
    std::function<std::unique_ptr<RecordingSource>(const RecordingSourceRequest& request)>;
std::unique_ptr<RecordingSource> open_recording_source(const RecordingSourceRequest& request);
// Replaces the factory (tests); an empty function restores the default.
void set_recording_source_factory(RecordingSourceFactory factory);

// The recording thread of `alert`, with the record that created it. Never throws; ends by
// unlisting the alert.
void start_recording(AlertPtr alert, ToneSet record);

// The after-recording steps of a finished recording, replaceable by tests: the default writes
// the temporary WAV, makes the MP3 and the per-group copies, runs the per-group notifications,
// removes the temporary files and hands the upload over.
using RecordingFinisher =
    std::function<void(const AlertPtr& alert, const std::vector<int16_t>& audio)>;
void set_recording_finisher(RecordingFinisher finisher);

}  // namespace halvora
