// Audio files of an alert: naming, the temporary WAV, the ffmpeg conversion with the real
// ffmpeg, the per-group copies, and the behaviour without ffmpeg or with a failing one.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "alerts/audio_files.hpp"
#include "core/loop_state.hpp"
#include "core/startup_probes.hpp"
#include "support/log_capture.hpp"
#include "support/test_files.hpp"

namespace fs = std::filesystem;
using namespace halvora;

namespace {

using test::local_time;
// Built from local calendar fields, so the 14_07_03 in the expected names holds in whatever time
// zone the tests run.
const double T0 = local_time(2025, 3, 9, 14, 7, 3);

// Gives a 1000 Hz tone whose amplitude is in 16-bit sample units. The length is cut to whole
// samples: 11025 * 0.5 gives 5512. The cast does not clamp, so the amplitude must stay within
// 32767.
std::vector<int16_t> sine(int rate, double seconds, double amplitude) {
  std::vector<int16_t> out(static_cast<size_t>(rate * seconds));
  for (size_t i = 0; i < out.size(); ++i) {
    // The product starts from a double, so dividing by the integer rate loses no fraction.
    out[i] = static_cast<int16_t>(amplitude * std::sin(2 * M_PI * 1000.0 * i / rate));
  }
  return out;
}

// A decoded file: info is filled in by sf_open, and samples holds the channels interleaved.
struct Decoded {
  SF_INFO info{};
  std::vector<double> samples;
};
// Throws when the file cannot be opened, which fails the calling test instead of letting it
// measure an empty result.
Decoded decode(const std::string& path) {
  Decoded d;
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &d.info);
  if (f == nullptr) throw std::runtime_error("cannot read " + path);
  d.samples.resize(static_cast<size_t>(d.info.frames * d.info.channels));
  // The buffer was sized from the announced frame count; cutting it to what was really read keeps
  // trailing zeros from lowering the RMS.
  d.samples.resize(static_cast<size_t>(sf_read_double(f, d.samples.data(), d.samples.size())));
  sf_close(f);
  return d;
}

// For an empty vector this is 0 / 0, a NaN, and the comparisons made with it then fail, so a file
// without samples cannot pass a level check.
double rms(const std::vector<double>& s) {
  double sum = 0;
  for (double v : s) sum += v * v;
  return std::sqrt(sum / s.size());
}

// Runs the test in a fresh working directory with an "audio" folder, ffmpeg marked available.
class AudioFilesTest : public ::testing::Test {
 protected:
  // Three things belong to the whole process and are saved here for TearDown: the working
  // directory, the ffmpeg flag and TMPDIR. The directory has to change first, because the names
  // under test are relative and begin with ./audio/.
  void SetUp() override {
    previous_cwd_ = fs::current_path();
    fs::current_path(dir_.path());
    ASSERT_TRUE(ensure_audio_directory());
    previous_ffmpeg_ = ffmpeg_available.load();
    ffmpeg_available = true;
    settings_.mp3_bitrate = "32k";
    // The fallback folder for recordings lies in the test's own temporary folder.
    const char* tmpdir = std::getenv("TMPDIR");
    // An unset variable and an empty one are both stored as an empty string; TearDown unsets it in
    // either case.
    previous_tmpdir_ = tmpdir ? tmpdir : "";
    fs::create_directories(dir_.path() / "tmp");
    // Everyone may write here because ReadOnlyFolder gives a root process another file-system user
    // id, under which the fallback folder must still be creatable.
    fs::permissions(dir_.path() / "tmp", fs::perms::all);
    ::setenv("TMPDIR", (dir_.path() / "tmp").c_str(), 1);
  }
  void TearDown() override {
    if (previous_tmpdir_.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", previous_tmpdir_.c_str(), 1);
    }
    ffmpeg_available = previous_ffmpeg_;
    // Write permission returns and the process leaves the folder before dir_ is destroyed, since
    // members are destroyed only after TearDown has run.
    fs::permissions(dir_.path() / "audio", fs::perms::owner_all);
    fs::current_path(previous_cwd_);
  }
  std::vector<std::string> audio_names() const { return test::file_names(dir_.path() / "audio"); }
  std::vector<std::string> fallback_names() const {
    return test::file_names(dir_.path() / "tmp" / "halvora-recordings");
  }
  // Ends in a slash so that it compares equal to ProducedAudio's folder and a file name can be
  // appended directly.
  std::string fallback() const { return (dir_.path() / "tmp" / "halvora-recordings").string() + "/"; }

  test::TempDir dir_{"audio-files"};
  fs::path previous_cwd_;
  std::string previous_tmpdir_;
  bool previous_ffmpeg_ = false;
  Settings settings_;
  // Two groups six seconds apart: their names end in 14_07_03 and 14_07_09, while the temporary
  // recording takes the time of the first. The blank in "B B" shows up as an underscore in the
  // names.
  const std::vector<AudioGroup> groups_{{"A", T0}, {"B B", T0 + 6}};
};

// Makes the audio folder read-only for the calling thread (for root through the file-system
// user id, which also drops root's right to override permissions).
class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(const fs::path& folder) : folder_(folder) {
    // The parent must be open to others, or the changed user id could not even reach the folder
    // and the failure would be of another kind than a refused write.
    fs::permissions(folder_.parent_path(), static_cast<fs::perms>(0755));
    fs::permissions(folder_, static_cast<fs::perms>(0555));
    // Root ignores permission bits, so without this step a test run as root would write into the
    // folder all the same.
    if (::geteuid() == 0) ::setfsuid(65534);
  }
  // The user id goes back before the mode is changed, because only the folder's owner or root may
  // change it. The folder ends with owner-only rights, not with the mode it had before.
  ~ReadOnlyFolder() {
    if (::geteuid() == 0) ::setfsuid(0);
    fs::permissions(folder_, fs::perms::owner_all);
  }

 private:
  fs::path folder_;
};

}  // namespace

TEST(AudioNaming, BlanksBecomeUnderscoresAndTheTimeIsLocal) {
  // Each replaced character gives one underscore and runs are not merged. In the last case the
  // backquote, blank and quote between id and q give three; after q come quote, dollar and
  // backslash, and the separator before the date makes four. Fractions of a second are dropped: T0
  // + 6.75 is named 14_07_09.
  struct Case {
    std::string description;
    double time;
    std::string wav, mp3;
  } cases[] = {
      {"Station 5", T0, "./audio/Station_5_2025_03_09_14_07_03.wav",
       "./audio/Station_5_2025_03_09_14_07_03.mp3"},
      {"Engine 1 Tones", T0, "./audio/Engine_1_Tones_2025_03_09_14_07_03.wav",
       "./audio/Engine_1_Tones_2025_03_09_14_07_03.mp3"},
      {"B B", T0 + 6.75, "./audio/B_B_2025_03_09_14_07_09.wav", "./audio/B_B_2025_03_09_14_07_09.mp3"},
      {" two  blanks", local_time(2024, 12, 31, 23, 59, 59),
       "./audio/_two__blanks_2024_12_31_23_59_59.wav", "./audio/_two__blanks_2024_12_31_23_59_59.mp3"},
      {"Tone-7_x", local_time(2025, 1, 2, 3, 4, 5), "./audio/Tone-7_x_2025_01_02_03_04_05.wav",
       "./audio/Tone-7_x_2025_01_02_03_04_05.mp3"},
      // What a command's tags lose is no part of a file name either.
      {"A `id` \"q\"$\\", T0, "./audio/A__id___q____2025_03_09_14_07_03.wav",
       "./audio/A__id___q____2025_03_09_14_07_03.mp3"},
  };
  for (const auto& c : cases) {
    const AudioPaths paths = audio_paths(c.description, c.time);
    EXPECT_EQ(paths.wav, c.wav) << c.description;
    EXPECT_EQ(paths.mp3, c.mp3) << c.description;
  }
  // The temporary name carries no group description, only the time, cut to whole seconds as well.
  const AudioPaths temp = temporary_audio_paths(T0 + 0.5);
  EXPECT_EQ(temp.wav, "./audio/temp_recording_2025_03_09_14_07_03.wav");
  EXPECT_EQ(temp.mp3, "./audio/temp_recording_2025_03_09_14_07_03.mp3");

  // The result is looked up by the unaltered description, "B B" with its blank, and each entry
  // uses its own group's time.
  const auto names = generate_filenames({{"A", T0}, {"B B", T0 + 6}});
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names.at("A").mp3, "./audio/A_2025_03_09_14_07_03.mp3");
  EXPECT_EQ(names.at("B B").wav, "./audio/B_B_2025_03_09_14_07_09.wav");
}

TEST(AudioNaming, FfmpegArguments) {
  Settings s;
  s.mp3_bitrate = "64k";
  using V = std::vector<std::string>;
  // The whole list is compared, order included, since ffmpeg applies an option to the file that
  // follows it: the filter, rate and bitrate must stand after the input and before the output.
  EXPECT_EQ(ffmpeg_arguments("in.wav", "out.mp3", s),
            (V{"ffmpeg", "-hide_banner", "-nostats", "-loglevel", "error", "-y", "-i", "in.wav", "-af",
               "loudnorm=I=-16.0:TP=-1.5:LRA=11.0", "-ar", "11025", "-b:a", "64k", "out.mp3"}));
  // Whole numbers must still be written with a decimal, -23 as -23.0, while 7.25 keeps both of its
  // digits.
  s.mp3_loudnorm_i = -23;
  s.mp3_loudnorm_tp = -2;
  s.mp3_loudnorm_lra = 7.25;
  s.audio_sample_rate = 8000;
  // Index 9 is the filter text, the argument right after -af at index 8.
  EXPECT_EQ(ffmpeg_arguments("in.wav", "out.mp3", s)[9], "loudnorm=I=-23.0:TP=-2.0:LRA=7.25");
  // Switching the filter off must drop -af together with its value; a leftover -af would take -ar
  // as its filter.
  s.mp3_loudnorm_enabled = 0;
  EXPECT_EQ(ffmpeg_arguments("in.wav", "out.mp3", s),
            (V{"ffmpeg", "-hide_banner", "-nostats", "-loglevel", "error", "-y", "-i", "in.wav", "-ar",
               "8000", "-b:a", "64k", "out.mp3"}));
}

TEST_F(AudioFilesTest, TemporaryWavIsPlainMono16BitPcm) {
  // Both ends of the 16-bit range and the values around zero are included, so scaling, clipping or
  // a lost sign would show when the samples are read back.
  const std::vector<int16_t> samples = {0, 1, -1, 32767, -32768, 1234};
  write_wav_file("./audio/x.wav", samples, 8000);
  const std::string bytes = test::read_file("./audio/x.wav");
  // The header is 12 bytes of RIFF, 24 of fmt and 8 of data heading; six samples add 12, which
  // makes 56. An extra chunk would change the size and move the data.
  ASSERT_EQ(bytes.size(), 44u + 2 * samples.size());  // RIFF, fmt and data chunks only
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
  // The tag is a little-endian 16-bit number at offset 20, so its low byte comes first.
  EXPECT_EQ(bytes[20], 1);  // format tag 1: PCM
  EXPECT_EQ(bytes.substr(36, 4), "data");

  // The byte checks fix the layout; reading through libsndfile then shows that another reader gets
  // the same format and samples.
  SF_INFO info{};
  SNDFILE* f = sf_open("./audio/x.wav", SFM_READ, &info);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  EXPECT_EQ(info.channels, 1);
  EXPECT_EQ(info.samplerate, 8000);
  std::vector<int16_t> back(samples.size());
  EXPECT_EQ(sf_read_short(f, back.data(), back.size()), static_cast<sf_count_t>(samples.size()));
  sf_close(f);
  EXPECT_EQ(back, samples);
}

TEST_F(AudioFilesTest, RealFfmpegMakesLoudnessNormalisedCopiesPerGroup) {
  // WAV copies are wanted here so that both kinds of per-group file can be compared with their
  // temporary source.
  settings_.keep_wav = 1;
  const auto quiet = sine(settings_.audio_sample_rate, 3.0, 600);  // about -35 dBFS
  test::LogCapture log;
  const ProducedAudio produced = produce_audio_files(groups_, quiet, settings_);
  ASSERT_TRUE(produced.completed);

  EXPECT_EQ(produced.temporary.wav, "./audio/temp_recording_2025_03_09_14_07_03.wav");
  // The logged command is the argument list joined by blanks, with the fixture's 32k bitrate.
  EXPECT_TRUE(log.has("FFmpeg command: ffmpeg -hide_banner -nostats -loglevel error -y -i "
                      "./audio/temp_recording_2025_03_09_14_07_03.wav "
                      "-af loudnorm=I=-16.0:TP=-1.5:LRA=11.0 -ar 11025 -b:a 32k "
                      "./audio/temp_recording_2025_03_09_14_07_03.mp3"));
  EXPECT_TRUE(log.has_prefix("done converting to MP3 "));
  EXPECT_TRUE(log.has("MP3 file created: ./audio/temp_recording_2025_03_09_14_07_03.mp3 with 11025Hz "
                      "sample rate"));
  EXPECT_TRUE(log.has("Creating individual MP3 files for 2 pager groups"));
  EXPECT_TRUE(log.has("Copying MP3 file for B B: B_B_2025_03_09_14_07_09.mp3"));
  EXPECT_TRUE(log.has("Created MP3 file: A_2025_03_09_14_07_03.mp3"));
  EXPECT_TRUE(log.has("keep_wav enabled - saved WAV files for 2 pager groups"));

  const std::map<std::string, std::string> mp3s = {{"A", "./audio/A_2025_03_09_14_07_03.mp3"},
                                                   {"B B", "./audio/B_B_2025_03_09_14_07_09.mp3"}};
  EXPECT_EQ(produced.mp3_files, mp3s);
  EXPECT_EQ(produced.wav_files.at("B B"), "./audio/B_B_2025_03_09_14_07_09.wav");
  const std::string mp3 = test::read_file(mp3s.at("A"));
  // Equal bytes in all three files show that the recording is converted once and then copied, not
  // encoded again for each group.
  EXPECT_EQ(mp3, test::read_file(mp3s.at("B B")));
  EXPECT_EQ(mp3, test::read_file(produced.temporary.mp3));
  EXPECT_EQ(test::read_file(produced.wav_files.at("A")), test::read_file(produced.temporary.wav));

  // The threshold below is about 0.073 of full scale. A sine of amplitude 600 has an RMS of 600 /
  // sqrt(2) / 32768, about 0.013, so an unfiltered conversion would stay far under it.
  const Decoded decoded = decode(mp3s.at("A"));
  // The mask leaves the container type and drops the encoding bits, so the check does not depend
  // on the MPEG layer reported.
  EXPECT_EQ(decoded.info.format & SF_FORMAT_TYPEMASK, SF_FORMAT_MPEG);
  EXPECT_EQ(decoded.info.samplerate, 11025);
  EXPECT_EQ(decoded.info.channels, 1);
  // Normalised to -16 LUFS the tone is far louder than the input (RMS 600 / 32768).
  EXPECT_GT(rms(decoded.samples), 4 * 600.0 / 32768);

  // Removes the temporary WAV and MP3 only; the four group files must survive it.
  delete_temporary_audio_files(produced.temporary);
  EXPECT_EQ(audio_names(), (std::vector<std::string>{"A_2025_03_09_14_07_03.mp3", "A_2025_03_09_14_07_03.wav",
                                                     "B_B_2025_03_09_14_07_09.mp3",
                                                     "B_B_2025_03_09_14_07_09.wav"}));
}

TEST_F(AudioFilesTest, WithoutLoudnessFilterTheLevelStaysAndNoWavCopiesRemain) {
  // With the filter off the output level can be predicted from the input, which the RMS check
  // relies on.
  settings_.mp3_loudnorm_enabled = 0;
  settings_.audio_sample_rate = 8000;
  test::LogCapture log;
  const ProducedAudio produced = produce_audio_files({{"A", T0}}, sine(8000, 3.0, 600), settings_);
  ASSERT_TRUE(produced.completed);
  EXPECT_TRUE(log.has("keep_wav disabled - WAV files will not be saved"));
  const Decoded decoded = decode(produced.mp3_files.at("A"));
  EXPECT_EQ(decoded.info.samplerate, 8000);
  // Expects about 0.0129 with a margin of 0.0046, wide enough for lossy coding but far below what
  // normalising would give.
  EXPECT_NEAR(rms(decoded.samples), 600.0 / std::sqrt(2.0) / 32768, 0.25 * 600.0 / 32768);
  delete_temporary_audio_files(produced.temporary);
  EXPECT_EQ(audio_names(), (std::vector<std::string>{"A_2025_03_09_14_07_03.mp3"}));
}

TEST_F(AudioFilesTest, WithoutFfmpegNoMp3IsMadeAndEachGroupIsWarnedAbout) {
  ffmpeg_available = false;
  settings_.keep_wav = 1;
  test::LogCapture log;
  const ProducedAudio produced = produce_audio_files(groups_, sine(11025, 0.5, 600), settings_);
  // A recording counts as completed once it is saved in some form; the missing MP3 alone does not
  // make it fail.
  EXPECT_TRUE(produced.completed);
  EXPECT_TRUE(produced.mp3_files.empty());
  EXPECT_EQ(produced.wav_files.size(), 2u);
  EXPECT_FALSE(log.has_prefix("FFmpeg command"));
  // The same temporary path is named in both warnings, one for each group that wanted a copy.
  EXPECT_EQ(log.count("Warning: Source MP3 file not found: ./audio/temp_recording_2025_03_09_14_07_03.mp3"), 2);
  delete_temporary_audio_files(produced.temporary);
  EXPECT_EQ(audio_names(), (std::vector<std::string>{"A_2025_03_09_14_07_03.wav", "B_B_2025_03_09_14_07_09.wav"}));
}

TEST_F(AudioFilesTest, FfmpegMissingFromTheSearchPath) {
  test::TempDir empty("no-ffmpeg");
  const std::string previous_path = std::getenv("PATH");
  ::setenv("PATH", empty.path().c_str(), 1);
  // The probe and the production both run under the empty search path, and PATH is put back before
  // the first check.
  const bool found = probe_ffmpeg();
  test::LogCapture log;
  const ProducedAudio produced = produce_audio_files(groups_, sine(11025, 0.5, 600), settings_);
  ::setenv("PATH", previous_path.c_str(), 1);
  EXPECT_FALSE(found);
  EXPECT_TRUE(produced.completed);  // the flag says available: the start fails and is logged
  EXPECT_TRUE(log.has_prefix("Error in process_audio_files"));
  EXPECT_TRUE(produced.mp3_files.empty());
  // No MP3: each group keeps the WAV, and the operator is told.
  EXPECT_TRUE(log.has("No MP3 could be made of the recording for A, B B: the WAV is kept instead"));
  const std::map<std::string, std::string> wavs = {{"A", "./audio/A_2025_03_09_14_07_03.wav"},
                                                   {"B B", "./audio/B_B_2025_03_09_14_07_09.wav"}};
  // keep_wav is not set in this test, yet both groups have a WAV: it replaces the MP3 that could
  // not be made. kept_files then names the same files.
  EXPECT_EQ(produced.wav_files, wavs);
  EXPECT_EQ(produced.kept_files, wavs);
}

TEST_F(AudioFilesTest, FailingFfmpegLeavesNoMp3) {
  const AudioPaths temp = temporary_audio_paths(T0);
  // The file exists but holds no valid audio, so ffmpeg starts and ends with an error, unlike the
  // case where it cannot be started.
  test::write_file(temp.wav, "RIFF this is not audio at all");
  test::LogCapture log;
  const ProducedAudio produced = produce_audio_files_from_wav(groups_, temp.wav, settings_);
  EXPECT_TRUE(produced.completed);
  const auto failed = log.starting_with("FFmpeg conversion failed with return code: ");
  ASSERT_EQ(failed.size(), 1u);
  // A code of 0 in the message would mean that a success had been logged as a failure.
  EXPECT_NE(failed[0], "FFmpeg conversion failed with return code: 0");
  EXPECT_FALSE(log.has_prefix("done converting to MP3"));
  EXPECT_TRUE(produced.mp3_files.empty());
  delete_temporary_audio_files(produced.temporary);
  // No MP3 (not even an empty one) is left where the GUI lists recordings; the WAVs are kept.
  EXPECT_EQ(audio_names(), (std::vector<std::string>{"A_2025_03_09_14_07_03.wav", "B_B_2025_03_09_14_07_09.wav"}));
}

TEST_F(AudioFilesTest, ARecordingTheAudioFolderRefusesGoesToTheFallbackFolder) {
  test::LogCapture log;
  ProducedAudio produced;
  {
    // The inner block ends the restriction before the checks, since listing and deleting files
    // need the folder's normal rights.
    ReadOnlyFolder read_only(dir_.path() / "audio");
    EXPECT_NO_THROW(produced = produce_audio_files(groups_, sine(11025, 0.5, 600), settings_));
  }
  ASSERT_TRUE(produced.completed);
  EXPECT_EQ(produced.folder, fallback());
  EXPECT_TRUE(log.has_prefix("Could not write the recording for A, B B to ./audio/ (cannot write "
                             "./audio/temp_recording_2025_03_09_14_07_03.wav"));
  // The fallback holds the MP3 under the usual name: conversion and copying went on there after
  // the first write was refused.
  EXPECT_EQ(produced.kept_files.at("B B"), fallback() + "B_B_2025_03_09_14_07_09.mp3");
  delete_temporary_audio_files(produced.temporary);
  EXPECT_TRUE(audio_names().empty());
  EXPECT_EQ(fallback_names(), (std::vector<std::string>{"A_2025_03_09_14_07_03.mp3", "B_B_2025_03_09_14_07_09.mp3"}));
}

TEST_F(AudioFilesTest, WithNoWritableFolderAtAllTheLossIsReported) {
  // The recordings folder below tmp does not exist yet, so a read-only parent is enough to prevent
  // its creation.
  fs::permissions(dir_.path() / "tmp", static_cast<fs::perms>(0555));  // no fallback either
  test::LogCapture log;
  ProducedAudio produced;
  {
    ReadOnlyFolder read_only(dir_.path() / "audio");
    produced = produce_audio_files(groups_, sine(11025, 0.5, 600), settings_);
  }
  // Here completed is false, because neither folder took the recording and nothing of it was
  // saved.
  EXPECT_FALSE(produced.completed);
  EXPECT_TRUE(log.has_prefix("The recording for A, B B is lost: cannot write ./audio/temp_recording_"));
  EXPECT_TRUE(audio_names().empty());
}

TEST_F(AudioFilesTest, ReadOnlyAudioFolderAfterTheRecordingFailsTheCopies) {
  const AudioPaths temp = temporary_audio_paths(T0);
  // The WAV is written while the folder still accepts it, so only the later steps, conversion and
  // copies, meet the refusal.
  write_wav_file(temp.wav, sine(11025, 1.0, 600), 11025);
  test::LogCapture log;
  ProducedAudio produced;
  {
    ReadOnlyFolder read_only(dir_.path() / "audio");
    EXPECT_NO_THROW(produced = produce_audio_files_from_wav(groups_, temp.wav, settings_));
  }
  // ffmpeg itself may or may not manage to write (a program started by root runs as root);
  // the copies made here cannot be written, nor can the temporary file be renamed: one copy
  // goes to the fallback folder and serves both groups.
  ASSERT_TRUE(produced.completed);
  EXPECT_FALSE(log.has_prefix("Created MP3 file"));
  EXPECT_FALSE(log.has_prefix("Error in start_recording"));
  ASSERT_EQ(produced.kept_files.size(), 2u);
  EXPECT_EQ(produced.kept_files.at("A"), produced.kept_files.at("B B"));
  // Searching backwards from position 0 is a test for a prefix. It stops at the dot because the
  // kept file is an MP3 or a WAV depending on whether ffmpeg could write.
  EXPECT_EQ(produced.kept_files.at("A").rfind(fallback() + "A_2025_03_09_14_07_03.", 0), 0u);
  EXPECT_TRUE(log.has_prefix("Could not make every file of the recording for A, B B ("));
  // Only the temporary files may be left here; a group's name would mean a copy had got through.
  for (const auto& name : audio_names()) EXPECT_EQ(name.rfind("temp_recording_", 0), 0u) << name;
}
