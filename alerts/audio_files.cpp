#include "alerts/audio_files.hpp"

#include "core/wav_file.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>

#include <fmt/format.h>
#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "alerts/template_tags.hpp"
#include "core/clock.hpp"
#include "core/events.hpp"
#include "core/logging.hpp"
#include "core/loop_state.hpp"
#include "core/number_text.hpp"

extern char** environ;

namespace halvora {

namespace fs = std::filesystem;

namespace {

bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// `path` with its extension `from` (".wav" or ".mp3") changed to `to`.
std::string with_extension(const std::string& path, const std::string& from, const std::string& to) {
  if (!ends_with(path, from)) return path + to;
  return path.substr(0, path.size() - from.size()) + to;
}

std::string file_name_of(const std::string& path) { return fs::path(path).filename().string(); }

// Copies a file with its content, permission bits and access and modification times, replacing
// an existing file of that name. Throws fs::filesystem_error.
void copy_with_metadata(const std::string& source, const std::string& target) {
  fs::copy_file(source, target, fs::copy_options::overwrite_existing);
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) {
    throw fs::filesystem_error("stat", source, std::error_code(errno, std::generic_category()));
  }
  fs::permissions(target, static_cast<fs::perms>(st.st_mode & 07777), fs::perm_options::replace);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(AT_FDCWD, target.c_str(), times, 0) != 0) {
    throw fs::filesystem_error("utimensat", target, std::error_code(errno, std::generic_category()));
  }
}

// A group's file of the kind "MP3" or "WAV" in `folder`.
std::string group_file(const AudioGroup& group, const std::string& kind, const std::string& folder) {
  return folder + audio_base_name(group.description, group.alert_time) + (kind == "MP3" ? ".mp3" : ".wav");
}

// One copy per group, for the kind "MP3" or "WAV" of `source`, in `folder`. A copy that
// cannot be made (a full disk) is removed rather than left short, and the others are still
// tried; `failures` gets its reason.
std::map<std::string, std::string> create_individual_files(const std::vector<AudioGroup>& groups,
                                                           const std::string& source,
                                                           const std::string& kind,
                                                           const std::string& folder,
                                                           std::vector<std::string>* failures) {
  HLV_INFO("Creating individual {} files for {} pager groups", kind, groups.size());
  std::map<std::string, std::string> created;
  for (const AudioGroup& group : groups) {
    const std::string target = group_file(group, kind, folder);
    const std::string filename = file_name_of(target);
    HLV_INFO("Copying {} file for {}: {}", kind, group.description, filename);
    std::error_code ec;
    if (!fs::exists(source, ec)) {
      HLV_WARNING("Warning: Source {} file not found: {}", kind, source);
      continue;
    }
    try {
      copy_with_metadata(source, target);
      created[group.description] = target;
      HLV_INFO("Created {} file: {}", kind, filename);
    } catch (const std::exception& e) {
      fs::remove(target, ec);
      HLV_WARNING("Could not create {} file {}: {}", kind, filename, e.what());
      if (failures) failures->push_back(e.what());
    }
  }
  return created;
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& word : words) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

// Runs `args` (program found on the search path) with standard input from /dev/null and the
// program's standard output and error, and waits for it. Returns the exit code, or minus the
// signal that ended it. Throws std::system_error when it cannot be started.
int run_and_wait(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  const int error = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    throw std::system_error(error, std::generic_category(), "cannot start " + args.front());
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

// A warning for the operator: in the log and on the GUI's status line.
void warn_operator(const std::string& text) {
  HLV_WARNING("{}", text);
  try_emit_status_line("WARNING: " + text + "\n");
}

}  // namespace

bool ensure_audio_directory() {
  std::error_code ec;
  fs::create_directories(AUDIO_FOLDER, ec);
  if (ec) {
    HLV_WARNING("Unable to create the recordings folder '{}': {}", AUDIO_FOLDER, ec.message());
    return false;
  }
  return true;
}

std::string audio_time_text(double alert_time) {
  const std::time_t t = static_cast<std::time_t>(std::floor(alert_time));
  std::tm local{};
  ::localtime_r(&t, &local);
  char text[64];
  std::strftime(text, sizeof text, "%Y_%m_%d_%H_%M_%S", &local);
  return text;
}

std::string audio_base_name(const std::string& description, double alert_time) {
  std::string base = description;
  for (char& c : base) {
    // The characters a command's tags lose (template_tags) are no part of a file name either,
    // so that [mp3] and [wav] in a command name the files as they are.
    if (c == ' ' || SHELL_DOUBLE_QUOTE_SPECIALS.find(c) != std::string_view::npos) c = '_';
  }
  return base + "_" + audio_time_text(alert_time);
}

AudioPaths audio_paths(const std::string& description, double alert_time) {
  const std::string stem = std::string(AUDIO_FOLDER) + audio_base_name(description, alert_time);
  return {stem + ".wav", stem + ".mp3"};
}

std::map<std::string, AudioPaths> generate_filenames(const std::vector<AudioGroup>& groups) {
  std::map<std::string, AudioPaths> names;
  for (const AudioGroup& group : groups) {
    names[group.description] = audio_paths(group.description, group.alert_time);
  }
  return names;
}

AudioPaths temporary_audio_paths(double primary_alert_time) {
  const std::string stem =
      std::string(AUDIO_FOLDER) + "temp_recording_" + audio_time_text(primary_alert_time);
  return {stem + ".wav", stem + ".mp3"};
}

std::vector<std::string> ffmpeg_arguments(const std::string& wav_path, const std::string& mp3_path,
                                          const Settings& settings) {
  // Only ffmpeg's errors reach the console (and a service's journal): no banner, no progress.
  std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-nostats", "-loglevel", "error",
                                   "-y", "-i", wav_path};
  if (settings.mp3_loudnorm_enabled != 0) {
    args.push_back("-af");
    args.push_back("loudnorm=I=" + format_decimal(settings.mp3_loudnorm_i) +
                   ":TP=" + format_decimal(settings.mp3_loudnorm_tp) +
                   ":LRA=" + format_decimal(settings.mp3_loudnorm_lra));
  }
  args.insert(args.end(), {"-ar", std::to_string(settings.audio_sample_rate), "-b:a",
                           settings.mp3_bitrate, mp3_path});
  return args;
}

bool process_audio_files(const std::string& temp_wav_path, const Settings& settings) {
  if (!ffmpeg_available) return false;
  const std::string mp3_filename = with_extension(temp_wav_path, ".wav", ".mp3");
  bool made = false;
  try {
    const std::vector<std::string> args = ffmpeg_arguments(temp_wav_path, mp3_filename, settings);
    HLV_DEBUG("FFmpeg command: {}", joined(args));
    const int result = run_and_wait(args);
    std::error_code ec;
    if (result == 0 && fs::file_size(mp3_filename, ec) > 0 && !ec) {
      HLV_INFO("done converting to MP3 {}", people_time_text(unix_time()));
      HLV_DEBUG("MP3 file created: {} with {}Hz sample rate", mp3_filename, settings.audio_sample_rate);
      made = true;
    } else if (result == 0) {
      HLV_ERROR("FFmpeg conversion left no MP3 file: {}", mp3_filename);
    } else {
      HLV_ERROR("FFmpeg conversion failed with return code: {}", result);
    }
  } catch (...) {
    HLV_EXCEPTION("Error in process_audio_files");
  }
  // A conversion that failed (a full disk, say) may have left part of a file: it must not be
  // taken for the recording.
  if (!made) {
    std::error_code ec;
    fs::remove(mp3_filename, ec);
  }
  return made;
}

std::map<std::string, std::string> create_individual_mp3_files(
    const std::vector<AudioGroup>& groups, const std::string& source_mp3) {
  return create_individual_files(groups, source_mp3, "MP3", AUDIO_FOLDER, nullptr);
}

std::map<std::string, std::string> create_individual_wav_files(
    const std::vector<AudioGroup>& groups, const std::string& source_wav) {
  return create_individual_files(groups, source_wav, "WAV", AUDIO_FOLDER, nullptr);
}

void check_audio_free_space(const std::string& folder, const Settings& settings) {
  static std::atomic<bool> warned{false};
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) != 0) return;
  const double free_bytes = static_cast<double>(info.f_bavail) * static_cast<double>(info.f_frsize);
  const double bytes_per_hour = 3600.0 * 2.0 * std::max(settings.audio_sample_rate, 8000);
  if (free_bytes >= LOW_SPACE_HOURS * bytes_per_hour) {
    warned = false;  // room again: the next shortage is reported anew
    return;
  }
  if (warned.exchange(true)) return;
  warn_operator(fmt::format("Only {:.1f} MB free for recordings in {}: room for about {:.1f} hours of audio",
                            free_bytes / 1e6, folder, free_bytes / bytes_per_hour));
}

std::string recording_fallback_folder() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  return (base / "halvora-recordings").string() + "/";
}

namespace {

std::string descriptions_of(const std::vector<AudioGroup>& groups) {
  std::string out;
  for (const AudioGroup& g : groups) out += (out.empty() ? "" : ", ") + g.description;
  return out;
}

// The steps after the temporary WAV exists. Whatever fails, every group ends with a file that
// holds the recording: its own MP3; else its own WAV; else the temporary file itself, renamed
// (no space needed) for the first group and shared by the others.
void produce_from_wav(const std::vector<AudioGroup>& groups, const Settings& settings,
                      ProducedAudio& produced) {
  const std::string& folder = produced.folder;
  std::vector<std::string> failures;
  const bool mp3_made = process_audio_files(produced.temporary.wav, settings);
  if (ffmpeg_available && !mp3_made) {
    warn_operator("No MP3 could be made of the recording for " + descriptions_of(groups) +
                ": the WAV is kept instead");
  }
  if (mp3_made) {
    produced.mp3_files = create_individual_files(groups, produced.temporary.mp3, "MP3", folder, &failures);
  } else if (!ffmpeg_available) {
    for (std::size_t i = 0; i < groups.size(); ++i) {
      HLV_WARNING("Warning: Source MP3 file not found: {}", produced.temporary.mp3);
    }
  }
  // WAV copies: all of them with keep_wav 1; otherwise for the groups without an MP3.
  std::vector<AudioGroup> wav_groups;
  for (const AudioGroup& group : groups) {
    if (settings.keep_wav == 1 || !produced.mp3_files.count(group.description)) wav_groups.push_back(group);
  }
  if (!wav_groups.empty()) {
    produced.wav_files = create_individual_files(wav_groups, produced.temporary.wav, "WAV", folder, &failures);
  }
  if (settings.keep_wav == 1) {
    HLV_INFO("keep_wav enabled - saved WAV files for {} pager groups", produced.wav_files.size());
  } else {
    HLV_DEBUG("keep_wav disabled - WAV files will not be saved");
  }

  std::string shared;  // the file of a group that has one, for groups that have none
  for (const AudioGroup& group : groups) {
    const auto mp3 = produced.mp3_files.find(group.description);
    const auto wav = produced.wav_files.find(group.description);
    if (mp3 != produced.mp3_files.end()) {
      produced.kept_files[group.description] = mp3->second;
    } else if (wav != produced.wav_files.end()) {
      produced.kept_files[group.description] = wav->second;
    }
    if (shared.empty() && produced.kept_files.count(group.description)) shared = produced.kept_files[group.description];
  }
  if (produced.kept_files.size() < groups.size()) {
    if (shared.empty()) {
      // No copy at all (the disk is full): the temporary file becomes the first group's file.
      const std::string kind = mp3_made ? "MP3" : "WAV";
      const std::string& temporary = mp3_made ? produced.temporary.mp3 : produced.temporary.wav;
      std::string target = group_file(groups.front(), kind, folder);
      if (::rename(temporary.c_str(), target.c_str()) != 0) {
        // The folder takes no change at all (read-only): a copy in the fallback folder, or
        // else the temporary file itself stays.
        const std::string fallback = recording_fallback_folder();
        target = group_file(groups.front(), kind, fallback);
        try {
          fs::create_directories(fallback);
          copy_with_metadata(temporary, target);
        } catch (const std::exception& e) {
          std::error_code ec;
          fs::remove(target, ec);
          failures.push_back(e.what());
          target = temporary;
          (mp3_made ? produced.temporary.mp3 : produced.temporary.wav).clear();  // not to be deleted
        }
      }
      (mp3_made ? produced.mp3_files : produced.wav_files)[groups.front().description] = target;
      produced.kept_files[groups.front().description] = target;
      shared = target;
    }
    for (const AudioGroup& group : groups) {
      if (produced.kept_files.count(group.description)) continue;
      produced.kept_files[group.description] = shared;
    }
    warn_operator("Could not make every file of the recording for " + descriptions_of(groups) + " (" +
                (failures.empty() ? std::string("no source") : failures.front()) + "): " +
                file_name_of(shared) + " holds it for the groups without their own");
  }
  check_audio_free_space(folder, settings);
  produced.completed = true;
}

}  // namespace

ProducedAudio produce_audio_files(const std::vector<AudioGroup>& groups,
                                  const std::vector<int16_t>& samples, const Settings& settings) {
  ProducedAudio produced;
  try {
    if (groups.empty()) throw std::invalid_argument("an alert without pager groups");
    produced.folder = AUDIO_FOLDER;
    produced.temporary = temporary_audio_paths(groups.front().alert_time);
    HLV_INFO("writing temporary WAV file for MP3 conversion {}", people_time_text(unix_time()));
    try {
      write_wav_file(produced.temporary.wav, samples, settings.audio_sample_rate);
    } catch (const std::exception& first) {
      // The audio folder refuses (full, read-only): the recording goes to the fallback folder.
      std::error_code ec;
      fs::remove(produced.temporary.wav, ec);
      const std::string fallback = recording_fallback_folder();
      const std::string name = file_name_of(produced.temporary.wav);
      try {
        fs::create_directories(fallback);
        write_wav_file(fallback + name, samples, settings.audio_sample_rate);
      } catch (const std::exception& second) {
        fs::remove(fallback + name, ec);
        const std::string text = "The recording for " + descriptions_of(groups) + " is lost: " +
                                 first.what() + "; " + second.what();
        HLV_ERROR("{}", text);
        try_emit_status_line("ERROR: " + text + "\n");
        return produced;
      }
      produced.folder = fallback;
      produced.temporary = {fallback + name, fallback + with_extension(name, ".wav", ".mp3")};
      warn_operator("Could not write the recording for " + descriptions_of(groups) + " to " +
                  AUDIO_FOLDER + " (" + first.what() + "): it is kept in " + fallback);
    }
    produce_from_wav(groups, settings, produced);
  } catch (...) {
    HLV_EXCEPTION("Error in start_recording");
  }
  return produced;
}

ProducedAudio produce_audio_files_from_wav(const std::vector<AudioGroup>& groups,
                                           const std::string& temp_wav_path,
                                           const Settings& settings) {
  ProducedAudio produced;
  produced.folder = fs::path(temp_wav_path).parent_path().string() + "/";
  produced.temporary = {temp_wav_path, with_extension(temp_wav_path, ".wav", ".mp3")};
  try {
    produce_from_wav(groups, settings, produced);
  } catch (...) {
    HLV_EXCEPTION("Error in start_recording");
  }
  return produced;
}

void delete_temporary_audio_files(const AudioPaths& temporary) {
  std::error_code ec;
  if (!temporary.wav.empty()) fs::remove(temporary.wav, ec);
  if (!temporary.mp3.empty()) fs::remove(temporary.mp3, ec);
}

}  // namespace halvora
