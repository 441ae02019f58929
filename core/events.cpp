/*
 * Keeps one process-wide sink behind a mutex and routes events to it, or to the debug log while it
 * is empty.
 */
#include "core/events.hpp"

#include <mutex>

#include "core/logging.hpp"

namespace halvora {

namespace {
std::mutex sink_mutex;
EventSink current_sink;
}  // namespace

void set_event_sink(EventSink sink) {
  std::lock_guard<std::mutex> lock(sink_mutex);
  current_sink = std::move(sink);
}

void emit_event(const std::string& name, const nlohmann::json& data) {
  // The sink is called on a copy after the lock is released, so it may itself send events or
  // replace the sink.
  EventSink sink;
  {
    std::lock_guard<std::mutex> lock(sink_mutex);
    sink = current_sink;
  }
  if (sink) {
    sink(name, data);
  } else {
    HLV_DEBUG("Event {}: {}", name, data.dump());
  }
}

void emit_status_line(const std::string& message) {
  emit_event("status_line", nlohmann::json{{"message", message}});
}

void try_emit_status_line(const std::string& message) {
  try {
    emit_status_line(message);
  } catch (...) {
    HLV_EXCEPTION("Error sending status_line");
  }
}

}  // namespace halvora
