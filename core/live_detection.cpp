/*
 * Connects the detection loop to one process-wide detector by filling the function slots of the
 * loop's duties with lambdas. Except for tone loading, they fetch that detector through
 * live_detector(), so noise floor, tone matching and five-tone decoding work on the same object.
 * Matches from both detection paths go through hand_over_all, which stamps them with the newest
 * history block before passing them on.
 */
#include "core/live_detection.hpp"

#include "alerts/alert_handoff.hpp"
#include "audio_input/capture_stream.hpp"
#include "audio_input/input_history.hpp"
#include "core/block_size.hpp"
#include "core/clock.hpp"
#include "core/loop_state.hpp"
#include "corvane/pager_group_sync.hpp"
#include "recognition/tone_file.hpp"

namespace halvora {

// The arguments are evaluated at the first call only, so a later change of chunk() or fft_band()
// does not reach the detector.
Detector& live_detector() {
  static Detector detector(chunk(), fft_band().first, fft_band().second, tone_config_dict(),
                           emit_event, unix_time());
  return detector;
}

namespace {

// The recording of each page starts from the block after the one just analysed.
void hand_over_all(const std::vector<Detection>& detections) {
  if (detections.empty()) return;
  const std::uint64_t block = input_history().newest();
  for (const Detection& d : detections) {
    // The detections are const, so a copy takes the block number.
    ToneSet record = d.record;
    record.heard_in_block = block;
    hand_over_detection(record);
  }
}

}  // namespace

void add_detection_duties(LoopDuties& duties) {
  duties.update_tones = [] { updatetones(); };
  duties.update_noise_floor_filter = [](int level, const Settings& s) {
    live_detector().update_noise_floor_filter(level, s);
  };
  duties.detect = [](std::vector<int16_t>& block, int level, const Settings& s, double audio_time) {
    Detector& detector = live_detector();
    const std::vector<Detection> detections = detector.analyse_block(block, level, audio_time, s);
    // The block just read is the newest in the history: a recording reads what was heard in it.
    input_history().note_reading(input_history().newest(), detector.newest_entry());
    // Follows note_reading, so the block's reading is already noted when its matches are handed
    // over.
    hand_over_all(detections);
    freq = detector.freq();
  };
  duties.has_fivetone_groups = [] { return live_detector().has_fivetone_groups(); };
  duties.process_fivetone = [](const std::vector<int16_t>& block, int level, const Settings& s,
                                double audio_time) {
    hand_over_all(live_detector().process_fivetone(block, level, audio_time, s));
  };
  duties.clear_expired_unknown_detections = [](double audio_time) {
    live_detector().clear_expired_unknown_detections(audio_time);
  };
}

}  // namespace halvora
