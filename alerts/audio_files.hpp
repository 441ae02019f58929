// The audio files of an alert: the audio folder "./audio/", the naming rule that every part of
// the program uses to find a pager group's files, the temporary WAV of a recording, its
// conversion to MP3 by ffmpeg (loudness-normalised) and the per-group MP3 and WAV copies.
//
// The recording thread calls produce_audio_files() once when a recording ends and, after the
// per-group notifications have been handed their files, delete_temporary_audio_files().
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/settings.hpp"
#include "core/wav_file.hpp"

namespace halvora {

// The audio folder, relative to the working directory.
inline constexpr const char* AUDIO_FOLDER = "./audio/";

// Creates the audio folder when it is missing (an existing one is no error). Returns false and
// logs a warning when it cannot be created. Called at start-up.
bool ensure_audio_directory();

// A detection time (seconds since the epoch) in local time as "%Y_%m_%d_%H_%M_%S".
std::string audio_time_text(double alert_time);

// description with every blank and every character of SHELL_DOUBLE_QUOTE_SPECIALS (` $ \ ")
// replaced by "_", then "_", then audio_time_text(alert_time).
std::string audio_base_name(const std::string& description, double alert_time);

struct AudioPaths {
  std::string wav;  // "./audio/" + base name + ".wav"
  std::string mp3;  // "./audio/" + base name + ".mp3"
};

// The WAV and MP3 paths of a pager group's files.
AudioPaths audio_paths(const std::string& description, double alert_time);

// A pager group as the audio files see it: its description and detection time.
struct AudioGroup {
  std::string description;
  double alert_time = 0.0;
};

// For every group: description -> its paths. Two groups of the same description detected in
// the same second share one entry (and one file name).
std::map<std::string, AudioPaths> generate_filenames(const std::vector<AudioGroup>& groups);

// The temporary files of an alert, named after its primary group's detection time:
// "./audio/temp_recording_{time}.wav" and the same with ".mp3".
AudioPaths temporary_audio_paths(double primary_alert_time);

// The ffmpeg argument list (program name first) that converts `wav_path` into `mp3_path` with
// the MP3 settings of `settings` (mp3_loudnorm_*, audio_sample_rate, mp3_bitrate).
std::vector<std::string> ffmpeg_arguments(const std::string& wav_path, const std::string& mp3_path,
                                          const Settings& settings);

// Converts the temporary WAV into the MP3 of the same name (".wav" -> ".mp3") when ffmpeg was
// found at start-up (does nothing otherwise). Runs ffmpeg without a shell and waits for it;
// logs the outcome; never throws. True when an MP3 with content was made; a failed conversion
// leaves no MP3 behind.
bool process_audio_files(const std::string& temp_wav_path, const Settings& settings);

// Where a recording goes when the audio folder refuses it (full, not writable): the folder
// "halvora-recordings/" in the system's temporary folder (TMPDIR), ending in "/".
std::string recording_fallback_folder();

// Warns (once, until there is room again) when the folder has room for fewer than
// LOW_SPACE_HOURS hours of recordings at the station's sample rate.
inline constexpr double LOW_SPACE_HOURS = 3.0;
void check_audio_free_space(const std::string& folder, const Settings& settings);

// Copies `source_mp3` to every group's MP3 path (content, permission bits and times; an
// existing file is replaced) and returns description -> MP3 path of every copy made. A missing
// source logs a warning per group and makes no entry. A failing copy throws
// (std::filesystem::filesystem_error).
std::map<std::string, std::string> create_individual_mp3_files(
    const std::vector<AudioGroup>& groups, const std::string& source_mp3);

// The same with WAV paths, for keep_wav 1.
std::map<std::string, std::string> create_individual_wav_files(
    const std::vector<AudioGroup>& groups, const std::string& source_wav);

// What a finished recording became.
struct ProducedAudio {
  AudioPaths temporary;                          // the temporary WAV and MP3 paths
  std::map<std::string, std::string> mp3_files;  // description -> MP3 copy (empty without ffmpeg)
  std::map<std::string, std::string> wav_files;  // description -> WAV copy (keep_wav 1, or no MP3)
  // description -> the file that holds the group's recording (its MP3, else its WAV, else
  // another group's file when its own could not be made); one per group when completed.
  std::map<std::string, std::string> kept_files;
  std::string folder;  // where the files are: "./audio/", or the fallback folder
  // False when the recording could be kept nowhere (neither in the audio folder nor in the
  // fallback folder: logged as an ERROR with a "status_line") or an unexpected failure was
  // logged as "Error in start_recording"; the alert's hand-off ends there (the caller still
  // runs its final steps).
  bool completed = false;
};

// The whole production after a recording ends, on the calling thread: logs "writing temporary
// WAV file for MP3 conversion {time}", writes `samples` (one channel, 16-bit, at
// settings.audio_sample_rate) to the temporary WAV of groups.front() (the primary group),
// converts it (process_audio_files), makes the per-group MP3 copies and, when keep_wav is 1,
// the WAV copies ("keep_wav enabled - saved WAV files for {count} pager groups"; else the
// debug line "keep_wav disabled - WAV files will not be saved"). Never throws; `groups` must
// not be empty. The temporary files stay until delete_temporary_audio_files().
ProducedAudio produce_audio_files(const std::vector<AudioGroup>& groups,
                                  const std::vector<int16_t>& samples,
                                  const Settings& settings = current_settings());

// The same, starting from a temporary WAV that already exists at `temp_wav_path`.
ProducedAudio produce_audio_files_from_wav(const std::vector<AudioGroup>& groups,
                                           const std::string& temp_wav_path,
                                           const Settings& settings = current_settings());

// Deletes the temporary WAV and MP3 where they exist; failures are ignored.
void delete_temporary_audio_files(const AudioPaths& temporary);

}  // namespace halvora
