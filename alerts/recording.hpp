// The recording of one alert: wait for the tone to end and for voice, record for the tone set's
// length plus a voice-operated extension (restarting when a further tone set joins), optionally
// play it to the output, then write the temporary WAV and hand it to the after-recording steps.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "alerts/alert.hpp"
#include "recognition/tone_set.hpp"

namespace halvora {

// Where one recording's blocks come from: a sound-card stream of its own or a network
// subscription of its own.
class RecordingSource {
 public:
  virtual ~RecordingSource() = default;
  // One block of one channel. Throws when the source fails.
  virtual std::vector<int16_t> read_block() = 0;
  // True when blocks can be played back (a sound-card stream with an output).
  virtual bool can_play() const { return false; }
  // Writes one block to the output; may throw (the caller ignores failures).
  virtual void play(const std::vector<int16_t>& /*block*/) {}
  // Releases the stream or subscription; never throws; harmless twice.
  virtual void close() {}
};

struct RecordingSourceRequest {
  std::string description;
  bool playback = false;  // the alert asks for playback during recording
};

// Opens the source of one recording. The default chooses the network source when network input
// is on and active, otherwise opens a full-duplex sound-card stream. Throws when it cannot.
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
