/*
 * Takes the program from its command line to the main loop. Scan requests and one-off options
 * finish early with their own exit status. A normal start sets up signals and logging, loads the
 * settings, and then prepares the audio input, web port, tones and block size. The order matters
 * because steps hand results on through the shared settings and process-wide state: the network
 * input may change the sample rate from which the block size is computed.
 */
#include "core/startup.hpp"

#include <csignal>
#include <filesystem>
#include <iostream>

#include "alerts/audio_files.hpp"
#include "audio_input/capture_stream.hpp"
#include "audio_input/devices.hpp"
#include "core/block_size.hpp"
#include "core/clock.hpp"
#include "core/command_line.hpp"
#include "core/detection_loop.hpp"
#include "core/housekeeping.hpp"
#include "core/logging.hpp"
#include "core/loop_state.hpp"
#include "core/scan.hpp"
#include "core/paths.hpp"
#include "core/settings.hpp"
#include "core/startup_probes.hpp"
#include "corvane/service_client.hpp"
#include "shell/launch.hpp"
#include "web/gui_password.hpp"
#include "web/login.hpp"

namespace halvora {

namespace {

// Only sets the flag, since little else is allowed inside a signal handler.
void request_shutdown(int) { shutdown_requested = true; }

void install_signal_handlers() {
  // Zeroed flags mean no SA_RESTART, so a blocking system call may return early with EINTR when
  // the signal arrives.
  struct sigaction action {};
  action.sa_handler = request_shutdown;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  // Writing to a closed socket or pipe then returns an error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
}

// Network input configured in the settings: create (not start) the source.
void prepare_network_input() {
  const Settings s = current_settings();
  if (s.udp_audio_enabled == 0) {
    set_network_mode(false);
    HLV_INFO("Network audio source disabled");
    return;
  }
  // An input name that is not a network input falls back to plain UDP audio.
  const std::string net_device =
      is_network_audio_input(s.input_device_name) ? s.input_device_name : UDP_AUDIO_INPUT;
  if (net_device == RTP_VIA_UDP) update_settings([](Settings& st) { st.audio_sample_rate = RTP_SAMPLE_RATE; });
  set_network_mode(true);
  try {
    // Reads the settings afresh, because the copy in s was taken before the sample rate may have
    // been replaced.
    set_udp_audio_source(create_network_audio_source(net_device, current_settings()));
    HLV_INFO("Network audio source configured: device={}", net_device);
  } catch (const std::exception& e) {
    HLV_ERROR("Failed to initialize network audio source: {}", e.what());
    set_udp_audio_source(nullptr);
    // With the mode switched back, start-up goes on without a network source instead of stopping.
    set_network_mode(false);
  }
}

// The chunk size and the FFT band both follow from the sample rate and must be set together. As an
// example of the logged duration, 1024 frames at 11025 Hz make 92.9 ms.
void fix_block_size() {
  const int rate = current_settings().audio_sample_rate;
  const int frames = get_optimal_chunk_size(rate);
  set_chunk(frames);
  HLV_INFO("Using optimal chunk size: {} samples for {}Hz ({:.1f}ms per chunk)", frames, rate,
           1000.0 * frames / rate);
  const auto [low, high] = get_fft_filter_indices(rate, frames);
  set_fft_band(low, high);
  HLV_DEBUG("FFT filtering pre-calculated: indices {} to {} for {} samples", low, high, frames);
}

}  // namespace

int run_halvora(int argc, const char* const* argv, const LoopDuties& duties) {
  // Handled before signal handlers, logging and station settings are set up here, so a scan goes
  // through none of those steps.
  if (is_scan_request(argc, argv)) {
    const ParsedCommandLine parsed = parse_command_line(argc, argv);
    if (parsed.exit_status) return *parsed.exit_status;
    const CommandLine& o = parsed.options;
    ScanOptions scan{o.scan_files, std::nullopt, o.tones_file, o.tone_format, o.threshold};
    // Stays empty unless the option was given, so run_scan can tell a chosen file from the default
    // path.
    if (o.config_given) scan.settings_file = o.config_file_path;
    return run_scan(scan);
  }

  std::cout << "STARTING IMPORTS" << std::endl;
  install_signal_handlers();
  std::cout << "DONE IMPORTING" << std::endl;

  const ParsedCommandLine parsed = parse_command_line(argc, argv);
  if (parsed.exit_status) return *parsed.exit_status;
  if (parsed.options.version) {
    std::cout << VERSION << std::endl;
    return 0;
  }
  if (parsed.options.set_gui_password) return web::set_gui_password_command(std::cin, std::cout, std::cerr);

  const std::string& config_file_path = parsed.options.config_file_path;
  std::cout << "Using configuration file: " << config_file_path << std::endl;
  std::error_code ec;
  // With the error code overload, a path that cannot be examined counts as not found instead of
  // throwing.
  if (!std::filesystem::is_regular_file(config_file_path, ec)) {
    std::cout << "ERROR: Configuration file '" << config_file_path << "' not found!" << std::endl;
    std::cout << "Please ensure the file exists or specify a different config file using -c or "
                 "--config"
              << std::endl;
    return 1;
  }
  // load_settings_at_startup takes no path, so this must come first.
  set_settings_file_path(config_file_path);

  if (parsed.options.log_dir) set_logfiles_dir_option(*parsed.options.log_dir);
  // The configured log level is not known until the settings are loaded, so logging begins at
  // INFO.
  setup_logging("INFO");
  pulse_client_available();  // loads the PulseAudio client library, warning when it is missing

  freq = 0.0;
  max_audio_level_value = 0;

  std::filesystem::create_directories(default_logfiles_dir(), ec);
  ensure_audio_directory();

  ensure_cacert_present();
  update_cacert();

  if (probe_ffmpeg()) {
    ffmpeg_available = true;
    HLV_INFO("FFMPEG FOUND");
  } else {
    ffmpeg_available = false;
    HLV_WARNING("FFMPEG NOT FOUND");
  }

  try {
    load_settings_at_startup();
  } catch (const std::exception&) {
    // Gets the messages about the failure out before the process ends.
    program_logger().flush();
    return 1;
  }

  choose_service_endpoint();
  web::warn_if_remote_access_unprotected();
  check_audio_free_space(AUDIO_FOLDER, current_settings());
  prepare_network_input();
  resolve_devices_at_startup();
  // Without a usable sound card the station falls back to network input: it must then have a
  // network source to listen on, not only the mode.
  if (network_mode() && !udp_audio_source()) prepare_network_input();
  // Both duties used during start-up are optional, and one that throws is logged without stopping
  // the station.
  if (duties.load_redundancy) {
    try {
      duties.load_redundancy();
    } catch (...) {
      HLV_EXCEPTION("Error loading redundancy configuration");
    }
  }

  HLV_INFO("Instance ID: {}", current_settings().instance_id);
  update_settings([](Settings& s) {
    // Zero and negative thresholds become 1 for the running station; this call itself does not
    // write the settings file.
    if (s.audio_threshold < 1) s.audio_threshold = 1;
  });

  // Chosen outside the update callback so that the settings lock is not held meanwhile, then
  // stored so later readers see the chosen port.
  const int port = choose_web_port(current_settings().gui_remote_access_port);
  update_settings([port](Settings& s) { s.gui_remote_access_port = port; });

  if (duties.update_tones) {
    try {
      duties.update_tones();
    } catch (...) {
      HLV_EXCEPTION("Error loading tones");
    }
  }

  // Comes after the input is settled, because the network source may have replaced the configured
  // sample rate.
  fix_block_size();
  set_loop_start_times(unix_time());

  if (!network_mode()) {
    start_audio_stream();
  } else {
    HLV_INFO("UDP audio input selected - skipping sound card audio stream start");
  }

  return launch_main_loop(duties);
}

}  // namespace halvora
