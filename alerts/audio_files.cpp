#include "alerts/audio_files.hpp"

#include "core/wav_file.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <sndfile.h>

#include <cerrno>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "alerts/template_tags.hpp"
#include "core/clock.hpp"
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

// One copy per group, for the kind "MP3" or "WAV" of `source`.
std::map<std::string, std::string> create_individual_files(const std::vector<AudioGroup>& groups,
                                                           const std::string& source,
                                                           const std::string& kind) {
  HLV_INFO("Creating individual {} files for {} pager groups", kind, groups.size());
  std::map<std::string, std::string> created;
  for (const AudioGroup& group : groups) {
    const AudioPaths paths = audio_paths(group.description, group.alert_time);
    const std::string& target = kind == "MP3" ? paths.mp3 : paths.wav;
    const std::string filename = file_name_of(target);
    HLV_INFO("Copying {} file for {}: {}", kind, group.description, filename);
    std::error_code ec;
    if (fs::exists(source, ec)) {
      copy_with_metadata(source, target);
      created[group.description] = target;
      HLV_INFO("Created {} file: {}", kind, filename);
    } else {
      HLV_WARNING("Warning: Source {} file not found: {}", kind, source);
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
    if (c == ' ') c = '_';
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
  std::vector<std::string> args = {"ffmpeg", "-y", "-i", wav_path};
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

void process_audio_files(const std::string& temp_wav_path, const Settings& settings) {
  if (!ffmpeg_available) return;
  try {
    const std::string mp3_filename = with_extension(temp_wav_path, ".wav", ".mp3");
    const std::vector<std::string> args = ffmpeg_arguments(temp_wav_path, mp3_filename, settings);
    HLV_DEBUG("FFmpeg command: {}", joined(args));
    const int result = run_and_wait(args);
    if (result == 0) {
      HLV_INFO("done converting to MP3 {}", people_time_text(unix_time()));
      HLV_DEBUG("MP3 file created: {} with {}Hz sample rate", mp3_filename, settings.audio_sample_rate);
    } else {
      HLV_ERROR("FFmpeg conversion failed with return code: {}", result);
    }
  } catch (...) {
    HLV_EXCEPTION("Error in process_audio_files");
  }
}

std::map<std::string, std::string> create_individual_mp3_files(
    const std::vector<AudioGroup>& groups, const std::string& source_mp3) {
  return create_individual_files(groups, source_mp3, "MP3");
}

std::map<std::string, std::string> create_individual_wav_files(
    const std::vector<AudioGroup>& groups, const std::string& source_wav) {
  return create_individual_files(groups, source_wav, "WAV");
}

namespace {

// The steps after the temporary WAV exists; throws what a copy throws.
void produce_from_wav(const std::vector<AudioGroup>& groups, const Settings& settings,
                      ProducedAudio& produced) {
  process_audio_files(produced.temporary.wav, settings);
  produced.mp3_files = create_individual_mp3_files(groups, produced.temporary.mp3);
  if (settings.keep_wav == 1) {
    produced.wav_files = create_individual_wav_files(groups, produced.temporary.wav);
    HLV_INFO("keep_wav enabled - saved WAV files for {} pager groups", groups.size());
  } else {
    HLV_DEBUG("keep_wav disabled - WAV files will not be saved");
  }
  produced.completed = true;
}

}  // namespace

ProducedAudio produce_audio_files(const std::vector<AudioGroup>& groups,
                                  const std::vector<int16_t>& samples, const Settings& settings) {
  ProducedAudio produced;
  try {
    if (groups.empty()) throw std::invalid_argument("an alert without pager groups");
    produced.temporary = temporary_audio_paths(groups.front().alert_time);
    HLV_INFO("writing temporary WAV file for MP3 conversion {}", people_time_text(unix_time()));
    write_wav_file(produced.temporary.wav, samples, settings.audio_sample_rate);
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
