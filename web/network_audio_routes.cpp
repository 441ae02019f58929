/*
 * Lets the pages watch, configure, start and stop the network audio source. Posted settings go
 * into the shared settings field by field, and no handler here hands them to a source that is
 * already running. A start marks network audio as enabled, takes one snapshot of the settings,
 * stops the previous source and builds a new one from that snapshot. The current source is shared
 * through udp_audio_source and set_udp_audio_source, which is where the status handler finds it.
 * Starts and stops hold one mutex; status and settings requests do not wait for it.
 */
#include "web/network_audio_routes.hpp"

#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "audio_input/capture_stream.hpp"
#include "audio_input/network_source.hpp"
#include "core/logging.hpp"
#include "core/settings.hpp"
#include "web/posted_values.hpp"

namespace halvora::web {

namespace {

// Starts and stops from several pages at once take turns.
std::mutex control_mutex;

// When the selected input is not a network one, a start falls back to raw UDP. The setting itself
// stays as it is.
std::string selected_network_input(const Settings& s) {
  return is_network_audio_input(s.input_device_name) ? s.input_device_name : UDP_AUDIO_INPUT;
}

// Takes what as_int takes, so 5004, 5004.9 and true give 5004, 5004 and 1. The key must be
// present, because at() throws for a missing one; callers test contains first.
int integer_field(const ojson& body, const char* key) {
  const auto v = as_int(body.at(key));
  if (!v) throw std::invalid_argument(fmt::format("invalid integer for {}: {}", key, body.at(key).dump()));
  return *v;
}

// Goes through value_text, so a posted null becomes the text "None" and an array or object throws.
// Line breaks are refused because the text ends up as an entry of the settings file.
std::string text_field(const ojson& body, const char* key) {
  std::string text = value_text(body.at(key));
  if (has_line_break(text)) throw std::invalid_argument(fmt::format("line breaks are not allowed in {}", key));
  return text;
}

// The outcome travels in the "status" member of the body ("success", "info" or "error"); no HTTP
// status is chosen here, even for errors.
HttpResponse reply(const std::string& status, const std::string& message) {
  return HttpResponse::json({{"status", status}, {"message", message}});
}

}  // namespace

// "enabled" is the stored setting while "status" describes the mode and the source, so the two can
// differ: the stop action leaves the setting at 1 and the status then reads "stopped".
HttpResponse udp_audio_status(const HttpRequest&) {
  const Settings s = current_settings();
  const auto source = udp_audio_source();
  const bool mode = network_mode();
  NetworkAudioStats stats;
  // Outside network mode, or before a source exists, the counters keep the defaults of
  // NetworkAudioStats.
  if (mode && source) stats = source->get_stats();
  // The protocol is "rtp" if either the selected input or the existing source says so, which
  // matters when the selection was changed after the source was made.
  const bool rtp = s.input_device_name == RTP_VIA_UDP || (source && source->protocol() == "rtp");
  std::string status = "disabled";
  // Network mode decides first: with it off the status stays "disabled" whatever the source does.
  // With it on, no source gives "not_initialized".
  if (mode) status = !source ? "not_initialized" : source->running() ? "running" : "stopped";
  return HttpResponse::json({
      {"enabled", s.udp_audio_enabled == 1},
      {"protocol", rtp ? "rtp" : "raw"},
      {"input_device", s.input_device_name.empty() ? std::string(UDP_AUDIO_INPUT) : s.input_device_name},
      {"port", s.udp_audio_port},
      {"bind_address", s.udp_audio_bind_address},
      {"console_port", s.rtp_console_port},
      {"radio_port", s.rtp_radio_port},
      {"multicast_group", s.rtp_multicast_group},
      {"sample_rate", s.audio_sample_rate},
      {"buffer_duration", static_cast<double>(s.udp_audio_buffer_duration)},
      {"packets_received", stats.packets_received},
      {"packets_dropped", stats.packets_dropped},
      {"packets_ignored", stats.packets_ignored},
      {"senders", mode && source ? source->held_senders() : std::string()},
      {"subscribers", stats.subscribers},
      {"max_queue_size", stats.max_queue_size},
      {"last_packet_time", stats.last_packet_time},
      {"active", source ? source->is_active() : false},
      {"status", status},
  });
}

HttpResponse update_udp_audio_settings(const HttpRequest& request) {
  // Read outside the try block, so a BadRequest for a malformed body leaves this handler instead
  // of becoming an "error" reply.
  const ojson body = json_object_body(request);
  try {
    // Each field takes effect as it is converted: a failure leaves the earlier ones changed.
    if (body.contains("port")) {
      const int v = integer_field(body, "port");
      // Checked before it is stored: a value that checked_setting refuses by throwing never
      // reaches the settings. The other numeric fields below keep the same order.
      checked_setting("udp_audio_port", v);
      update_settings([&](Settings& s) { s.udp_audio_port = v; });
    }
    if (body.contains("bind_address")) {
      const std::string v = text_field(body, "bind_address");
      update_settings([&](Settings& s) { s.udp_audio_bind_address = v; });
    }
    if (body.contains("buffer_duration")) {
      const auto v = as_number(body.at("buffer_duration"));
      if (!v) throw std::invalid_argument("invalid number for buffer_duration: " + body.at("buffer_duration").dump());
      checked_setting("udp_audio_buffer_duration", *v);
      update_settings([&](Settings& s) { s.udp_audio_buffer_duration = *v; });
    }
    if (body.contains("console_port")) {
      const int v = integer_field(body, "console_port");
      checked_setting("rtp_console_port", v);
      update_settings([&](Settings& s) { s.rtp_console_port = v; });
    }
    if (body.contains("radio_port")) {
      const int v = integer_field(body, "radio_port");
      checked_setting("rtp_radio_port", v);
      update_settings([&](Settings& s) { s.rtp_radio_port = v; });
    }
    if (body.contains("multicast_group")) {
      const std::string v = text_field(body, "multicast_group");
      update_settings([&](Settings& s) { s.rtp_multicast_group = v; });
    }
    // With RTP selected the rate is fixed. A posted "sample_rate" is then neither read nor
    // checked, and RTP_SAMPLE_RATE is stored even when the body names no rate at all.
    if (current_settings().input_device_name == RTP_VIA_UDP) {
      update_settings([](Settings& s) { s.audio_sample_rate = RTP_SAMPLE_RATE; });
    } else if (body.contains("sample_rate")) {
      const int v = integer_field(body, "sample_rate");
      checked_setting("audio_sample_rate", v);
      update_settings([&](Settings& s) { s.audio_sample_rate = v; });
    }
  } catch (const std::exception& e) {
    HLV_ERROR("Error updating UDP audio settings: {}", e.what());
    return reply("error", std::string("Failed to update UDP audio settings: ") + e.what());
  }
  // Read back after all updates, so the log shows the values in force, including those that were
  // not posted.
  const Settings s = current_settings();
  HLV_INFO("Network audio settings updated: port={}, console_port={}, radio_port={}, bind_address={}, sample_rate={}",
           s.udp_audio_port, s.rtp_console_port, s.rtp_radio_port, s.udp_audio_bind_address, s.audio_sample_rate);
  return reply("success", "UDP audio settings updated");
}

HttpResponse udp_audio_control(const HttpRequest& request) {
  const ojson body = json_object_body(request);
  // A missing action or one that is not text becomes an empty string, which matches neither action
  // and ends in the "Invalid action" reply.
  const std::string action = body.contains("action") && body.at("action").is_string()
                                 ? body.at("action").get<std::string>()
                                 : std::string();
  // Taken after the body is parsed and held to the end, so that two starts cannot interleave
  // stopping the old source and setting the new one.
  std::lock_guard<std::mutex> lock(control_mutex);
  try {
    if (action == "start") {
      // The rate has to be fixed before the snapshot below is taken, since the new source is
      // created from that snapshot.
      update_settings([](Settings& s) {
        s.udp_audio_enabled = 1;
        if (selected_network_input(s) == RTP_VIA_UDP) s.audio_sample_rate = RTP_SAMPLE_RATE;
      });
      set_network_mode(true);
      const Settings s = current_settings();
      const std::string device = selected_network_input(s);
      // The old source is stopped before the new one starts, because both may want the same port.
      // If stopping throws, that is only logged and the start goes on.
      if (auto old = udp_audio_source()) {
        try {
          old->stop();
        } catch (const std::exception& e) {
          HLV_DEBUG("Stopping the previous network source failed: {}", e.what());
        }
      }
      try {
        auto source = create_network_audio_source(device, s);
        // Made the current source before it starts, so if start() throws, this source and not the
        // old one is what later status and stop requests find.
        set_udp_audio_source(source);
        source->start();
      } catch (const std::exception& e) {
        HLV_ERROR("Failed to start UDP audio source: {}", e.what());
        return reply("error", std::string("Failed to start UDP audio source: ") + e.what());
      }
      // Reached only when the source has started; a failed start returns above without writing the
      // configuration.
      write_config();
      const std::string message =
          device == RTP_VIA_UDP
              ? fmt::format("RTP audio started (console={}, radio={})", s.rtp_console_port, s.rtp_radio_port)
              : fmt::format("UDP audio source started on port {}", s.udp_audio_port);
      HLV_INFO("{}", message);
      return reply("success", message);
    }
    if (action == "stop") {
      // Stopping keeps the source as the current one and changes neither network mode nor the
      // enabled setting. Having no source, or one already stopped, is answered as "info", so
      // repeating a stop does no harm.
      const auto source = udp_audio_source();
      if (!source) return reply("info", "UDP audio source not running");
      if (!source->running()) return reply("info", "UDP audio source already stopped");
      source->stop();
      HLV_INFO("UDP Audio Source stopped via API");
      return reply("success", "UDP audio source stopped");
    }
    return reply("error", "Invalid action. Use \"start\" or \"stop\"");
  } catch (const std::exception& e) {
    HLV_ERROR("UDP audio control error: {}", e.what());
    return reply("error", std::string("UDP audio control failed: ") + e.what());
  }
}

void register_network_audio_routes() {
  add_route("GET", "/api/udp_audio_status", udp_audio_status);
  add_route("POST", "/api/udp_audio_settings", update_udp_audio_settings);
  add_route("POST", "/api/udp_audio_control", udp_audio_control);
}

}  // namespace halvora::web
