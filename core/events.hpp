// Live events for the GUI ("audio_data", "status_line", ...). The web server connects a sink
// that broadcasts them to every connected page; until one is connected they are logged at
// debug level.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace halvora {

using EventSink = std::function<void(const std::string& name, const nlohmann::json& data)>;

// Replaces the sink (an empty function restores the debug-log sink).
void set_event_sink(EventSink sink);

// Sends one event to every connected page. May throw what the sink throws.
void emit_event(const std::string& name, const nlohmann::json& data);

// The "status_line" event: {"message": text}.
void emit_status_line(const std::string& message);
// The same, never throwing: a failing sink is logged as "Error sending status_line".
void try_emit_status_line(const std::string& message);

}  // namespace halvora
