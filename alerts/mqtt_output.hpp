// Publishing events to an MQTT broker (libmosquitto): QoS 1 on "<prefix>/<instance>/<event>"
// (page, recording, health), and the retained "<prefix>/<instance>/status", "online" once
// connected and "offline" as the last will (and at a clean stop of the output). TLS verified
// against the working folder's cacert.pem; user and password when given. The broker may come and
// go: the client reconnects with back-off (1 s doubling to 30 s) and keeps up to
// MQTT_QUEUE_LIMIT events meanwhile, delivered in order once it is back (one in flight at a time,
// the next one after the broker's acknowledgement).
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "alerts/outputs_config.hpp"

namespace halvora {

inline constexpr std::size_t MQTT_QUEUE_LIMIT = 1000;

// The instance id as one topic level: characters other than letters, digits, "-" and "_" become
// "_" ("none" when empty).
std::string topic_level(const std::string& instance_id);

class MqttOutput {
 public:
  MqttOutput(MqttSettings settings, const std::string& instance_id);
  // Sends "offline" (retained) and disconnects; events still waiting are dropped with a warning.
  ~MqttOutput();
  MqttOutput(const MqttOutput&) = delete;
  MqttOutput& operator=(const MqttOutput&) = delete;

  const MqttSettings& settings() const;
  const std::string& instance_id() const;
  // Queues the event for "<prefix>/<instance>/<kind>"; returns at once.
  void send(const std::string& kind, std::string payload);

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread connector_;
  std::thread sender_;
};

}  // namespace halvora
