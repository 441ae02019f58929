// The tone-set file: any text read as "tones.cfg" either fails (logged, table untouched, one fault
// for the file) or becomes records whose pattern fits the detection buffer and whose values are
// numbers within their limits, the sets it cannot use being faults of their own. The file re-read
// and the direct build from the parsed document agree.
#include <cmath>
#include <string>

#include "core/ini.hpp"
#include "core/settings.hpp"
#include "fuzz/fuzz_support.hpp"
#include "recognition/tone_file.hpp"
#include "recognition/tone_set.hpp"
#include "support/test_files.hpp"

namespace {

using namespace halvora;

constexpr int SAMPLE_RATES[] = {8000, 11025, 16000, 22050, 44100, 48000};

// The limits a read value is brought into.
bool within(double value, double low, double high) { return value >= low && value <= high; }

void check_record(const ToneSet& r) {
  FUZZ_CHECK(r.toneType == TONE_TYPE_AB || r.toneType == TONE_TYPE_LONG ||
             r.toneType == TONE_TYPE_FIVETONE);
  FUZZ_CHECK(r.toneArray.size() <= static_cast<std::size_t>(DETECTION_BUFFER_SIZE));
  for (double slot : r.toneArray) FUZZ_CHECK(!(slot <= 0));
  FUZZ_CHECK(r.description.find_first_of(".!,;:$%^&*|()?/\\<>\t\r\n") == std::string::npos);
  if (r.toneType == TONE_TYPE_AB) {
    FUZZ_CHECK(within(r.AtoneLength, 0.2, 4) && within(r.BtoneLength, 0.2, 4));
    FUZZ_CHECK(std::isfinite(r.Atone) && r.Atone >= 0 && std::isfinite(r.Btone) && r.Btone >= 0);
    FUZZ_CHECK(std::isfinite(r.gapLength));
  }
  if (r.toneType == TONE_TYPE_FIVETONE) FUZZ_CHECK(r.code.size() == 5);
  if (r.toneType == TONE_TYPE_LONG)
    FUZZ_CHECK(within(r.longToneLength, 0.2, 8) && std::isfinite(r.longTone) && r.longTone >= 0);
  FUZZ_CHECK(within(r.recordSeconds, 1, 180) && within(r.toneTolerance, 0.01, 0.1));
  FUZZ_CHECK(within(r.releaseTime, 0, 15));
  FUZZ_CHECK(!(r.ignoreAfter < 5));
}

const test::TempDir& folder() {
  static const test::TempDir dir("tone-file-fuzz");
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const int rate = SAMPLE_RATES[data[0] % std::size(SAMPLE_RATES)];
  const std::string text = fuzz::text_of(data + 1, size - 1);

  std::optional<ToneSetList> built;
  bool empty = false;
  try {
    const ToneFile file = tone_file_of(IniDocument::parse(text, TONE_FILE_NAME));
    built = build_tone_sets(file, rate);
    for (const ToneSet& record : built->records) check_record(record);
    for (const StationFault& fault : built->faults) FUZZ_CHECK(!fault.subject.empty());
    empty = PreviousToneConfig::content_of(file.config).empty();
  } catch (const IniError&) {
  }

  // The same text through the file re-read, at the same sample rate.
  test::write_file(folder().file(TONE_FILE_NAME), text);
  update_settings([rate](Settings& s) { s.audio_sample_rate = rate; });
  ToneTable table;
  PreviousToneConfig previous;
  ReadTonesOptions options;
  options.folder = folder().path();
  options.previous = &previous;
  StationFaults faults;
  options.faults = &faults;
  const ReadTonesOutcome outcome = readtones(table, no_alerts_active, options);
  // A file without sets is what a fresh memory of the last re-read holds: unchanged.
  const auto expected = !built ? ReadTonesOutcome::failed
                        : empty ? ReadTonesOutcome::unchanged
                                : ReadTonesOutcome::updated;
  FUZZ_CHECK(outcome == expected);
  if (built) FUZZ_CHECK(table.size() == built->records.size());
  if (built && !empty) FUZZ_CHECK(faults.list().size() == built->faults.size());
  if (!built) FUZZ_CHECK(faults.list().size() == 1 && faults.list()[0].subject.empty());
  return 0;
}
