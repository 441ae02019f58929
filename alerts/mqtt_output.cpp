/*
 * Delivers events to an MQTT broker from a bounded queue, in order and one at a time. send only
 * appends to the queue; the sender thread in run publishes the head, and the head leaves the queue
 * once its acknowledgement arrives in on_publish or was noted just before. The connection
 * callbacks switch the sender on and off and make it send an unacknowledged head again. The
 * callbacks come from the library's thread, so the State fields they share with the sender are
 * guarded by its lock, and a condition variable wakes the sender.
 */
#include "alerts/mqtt_output.hpp"

#include <cctype>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <mosquitto.h>
#include <unistd.h>

#include "core/logging.hpp"
#include "core/program_files.hpp"

namespace halvora {

namespace {

constexpr int KEEPALIVE_SECONDS = 30;
constexpr int QOS = 1;

struct Message {
  std::string topic;
  std::string payload;
};

// Each new output passes here, but the library is initialised once per process, even when outputs
// are created at the same moment.
void init_library_once() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

}  // namespace

// Keeps "/", "+" and "#", which have a meaning of their own in MQTT topics and filters, out of the
// level: "Station 1/A" becomes "Station_1_A". Different ids can therefore end up with the same
// level.
std::string topic_level(const std::string& instance_id) {
  std::string out;
  for (unsigned char c : instance_id) out += std::isalnum(c) || c == '-' || c == '_' ? static_cast<char>(c) : '_';
  return out.empty() ? "none" : out;
}

struct MqttOutput::State {
  MqttSettings settings;
  std::string instance_id;
  std::string base;  // "<prefix>/<instance>"
  mosquitto* client = nullptr;

  std::mutex lock;  // guards everything below; never held across a libmosquitto call
  std::condition_variable changed;
  // The head stays here until it is acknowledged, so a lost connection does not lose it, and it
  // counts towards MQTT_QUEUE_LIMIT.
  std::deque<Message> queue;
  bool connected = false;
  bool closing = false;
  std::optional<int> in_flight;  // the message id of the queue's head, once published
  bool head_sent = false;        // the head was handed to the library (its id may follow)
  std::optional<int> acknowledged;  // an acknowledgement that came before its id was known
  // Limits the warnings to one per outage: set by the first report, cleared by the next successful
  // connection.
  bool reported_down = false;

  std::string status_topic() const { return base + "/status"; }

  void on_connect(int rc) {
    if (rc != 0) {
      HLV_WARNING("MQTT: the broker {}:{} refused the connection: {}", settings.host, settings.port,
                  mosquitto_connack_string(rc));
      return;
    }
    HLV_INFO("MQTT: connected to {}:{}", settings.host, settings.port);
    // Retained, so that later subscribers learn the status at once, and it replaces the "offline"
    // the broker may hold from the will. The 6 is the length of "online".
    mosquitto_publish(client, nullptr, status_topic().c_str(), 6, "online", QOS, true);
    {
      std::lock_guard<std::mutex> guard(lock);
      connected = true;
      reported_down = false;
      in_flight.reset();  // the head is sent again on the new connection
      head_sent = false;
    }
    changed.notify_all();
  }

  void on_disconnect(int rc) {
    bool report = false;
    {
      std::lock_guard<std::mutex> guard(lock);
      connected = false;
      in_flight.reset();
      head_sent = false;
      // A disconnect while closing is expected and gets no warning.
      report = !closing && !reported_down;
      reported_down = true;
    }
    if (report)
      HLV_WARNING("MQTT: lost the broker {}:{} ({}); reconnecting, events wait meanwhile", settings.host,
                  settings.port, mosquitto_strerror(rc));
    changed.notify_all();
  }

  void on_publish(int mid) {
    {
      std::lock_guard<std::mutex> guard(lock);
      // The status message is acknowledged here too, so the id decides whether it is the queue's
      // head that arrived.
      if (in_flight && *in_flight == mid) {
        queue.pop_front();
        in_flight.reset();
        head_sent = false;
      } else if (head_sent && !in_flight) {
        acknowledged = mid;  // the id is stored right after mosquitto_publish returns
      }
    }
    changed.notify_all();
  }

  // The sender: one event in flight at a time, the next once the broker acknowledged it.
  void run() {
    for (;;) {
      Message head;
      {
        std::unique_lock<std::mutex> guard(lock);
        // Sleeps until there is a head to send, a connection to send it on and no earlier head
        // awaiting its acknowledgement. Closing wins over waiting events, which are then left in
        // the queue.
        changed.wait(guard, [&] { return closing || (connected && !head_sent && !queue.empty()); });
        if (closing) return;
        // A copy, because the lock is released before the library reads the topic and payload.
        head = queue.front();
        head_sent = true;
        acknowledged.reset();
      }
      int mid = 0;
      const int rc = mosquitto_publish(client, &mid, head.topic.c_str(), static_cast<int>(head.payload.size()),
                                       head.payload.data(), QOS, false);
      std::lock_guard<std::mutex> guard(lock);
      if (rc != MOSQ_ERR_SUCCESS) {
        head_sent = false;  // tried again after the next connection
        connected = false;
        continue;
      }
      // The acknowledgement can overtake the return of mosquitto_publish. If on_publish(7) ran
      // first, it left 7 in acknowledged and the head is removed here; otherwise 7 becomes
      // in_flight and on_publish removes the head later.
      if (acknowledged && *acknowledged == mid) {
        queue.pop_front();
        head_sent = false;
      } else {
        in_flight = mid;
      }
    }
  }
};

MqttOutput::MqttOutput(MqttSettings settings, const std::string& instance_id) : state_(std::make_shared<State>()) {
  init_library_once();
  State& s = *state_;
  s.settings = std::move(settings);
  s.instance_id = instance_id;
  s.base = s.settings.topic_prefix + "/" + topic_level(instance_id);
  // The process id keeps two programs with the same instance id apart; a broker ends the older
  // session when a client connects with an id already in use.
  const std::string client_id = "halvora-" + topic_level(instance_id) + "-" + std::to_string(getpid());
  s.client = mosquitto_new(client_id.c_str(), true, state_.get());
  if (s.client == nullptr) throw std::runtime_error("the MQTT client could not be created");
  mosquitto_int_option(s.client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_connect_callback_set(s.client, [](mosquitto*, void* me, int rc) { static_cast<State*>(me)->on_connect(rc); });
  mosquitto_disconnect_callback_set(s.client,
                                    [](mosquitto*, void* me, int rc) { static_cast<State*>(me)->on_disconnect(rc); });
  mosquitto_publish_callback_set(s.client, [](mosquitto*, void* me, int mid) { static_cast<State*>(me)->on_publish(mid); });
  // The broker takes the will from the connect request, so it has to be set before the connector
  // thread starts.
  mosquitto_will_set(s.client, s.status_topic().c_str(), 7, "offline", QOS, true);
  if (!s.settings.username.empty())
    mosquitto_username_pw_set(s.client, s.settings.username.c_str(),
                              s.settings.password.empty() ? nullptr : s.settings.password.c_str());
  if (s.settings.tls) {
    int rc = mosquitto_tls_set(s.client, CACERT_FILE, nullptr, nullptr, nullptr, nullptr);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_opts_set(s.client, 1, nullptr, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
      // The destructor does not run for an object whose constructor throws, so the client is
      // released here.
      mosquitto_destroy(s.client);
      throw std::runtime_error(std::string("MQTT TLS cannot be set up: ") + mosquitto_strerror(rc));
    }
  }
  // The waits between attempts grow from 1 s up to 30 s.
  mosquitto_reconnect_delay_set(s.client, 1, 30, true);
  mosquitto_loop_start(s.client);
  // The first connection (a name lookup, a TCP connect) is made off the caller's thread: the
  // caller may be the detection loop.
  connector_ = std::thread([state = state_] {
    const int rc = mosquitto_connect_async(state->client, state->settings.host.c_str(), state->settings.port,
                                           KEEPALIVE_SECONDS);
    if (rc != MOSQ_ERR_SUCCESS) {
      HLV_WARNING("MQTT: cannot reach the broker {}:{} yet ({}); retrying", state->settings.host,
                  state->settings.port, rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc));
      std::lock_guard<std::mutex> guard(state->lock);
      state->reported_down = true;
    }
  });
  sender_ = std::thread([state = state_] { state->run(); });
}

MqttOutput::~MqttOutput() {
  std::size_t dropped = 0;
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->closing = true;
    // Includes a head that was handed to the library but not yet acknowledged.
    dropped = state_->queue.size();
  }
  state_->changed.notify_all();
  // Both threads use the client, so they must have ended before it is disconnected and destroyed
  // below. The connector may still be busy with a name lookup, and this waits for it.
  if (connector_.joinable()) connector_.join();
  if (sender_.joinable()) sender_.join();
  if (dropped > 0) HLV_WARNING("MQTT: {} event(s) not delivered before the output was replaced", dropped);
  // A broker discards the will on a clean disconnect, so "offline" is published explicitly.
  mosquitto_publish(state_->client, nullptr, state_->status_topic().c_str(), 7, "offline", QOS, true);
  mosquitto_disconnect(state_->client);
  mosquitto_loop_stop(state_->client, true);
  mosquitto_destroy(state_->client);
  state_->client = nullptr;
}

const MqttSettings& MqttOutput::settings() const { return state_->settings; }
const std::string& MqttOutput::instance_id() const { return state_->instance_id; }

void MqttOutput::send(const std::string& kind, std::string payload) {
  bool full = false;
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    // When full, the new event is the one dropped; those already waiting keep their place and
    // order.
    if (state_->queue.size() >= MQTT_QUEUE_LIMIT) full = true;
    else state_->queue.push_back({state_->base + "/" + kind, std::move(payload)});
  }
  if (full) {
    HLV_WARNING("MQTT: {} events are waiting for the broker; this {} event is dropped", MQTT_QUEUE_LIMIT, kind);
    return;
  }
  state_->changed.notify_all();
}

}  // namespace halvora
