// PulseAudio's client library, loaded at run time so that the program also runs where it is
// missing: a table of the few functions used, a short-lived connection with time-outs, and the
// listings of sources and sinks that the device scan expands PortAudio's "pulse" device with.
#pragma once

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <pulse/pulseaudio.h>  // types only; the functions come from the table below

namespace halvora {

// Every libpulse function the program calls. A feature that needs another one adds one line
// here; the loader and the table pick it up.
#define HALVORA_PULSE_FUNCTIONS(X)     \
  X(pa_mainloop_new)                   \
  X(pa_mainloop_free)                  \
  X(pa_mainloop_get_api)               \
  X(pa_mainloop_prepare)               \
  X(pa_mainloop_poll)                  \
  X(pa_mainloop_dispatch)              \
  X(pa_mainloop_wakeup)                \
  X(pa_context_set_subscribe_callback) \
  X(pa_context_subscribe)              \
  X(pa_context_new)                    \
  X(pa_context_unref)                  \
  X(pa_context_connect)                \
  X(pa_context_disconnect)             \
  X(pa_context_get_state)              \
  X(pa_context_errno)                  \
  X(pa_context_get_source_info_list)   \
  X(pa_context_get_sink_info_list)     \
  X(pa_operation_get_state)            \
  X(pa_operation_cancel)               \
  X(pa_operation_unref)                \
  X(pa_strerror)

struct PulseApi {
#define HALVORA_PULSE_POINTER(fn) decltype(&::fn) fn = nullptr;
  HALVORA_PULSE_FUNCTIONS(HALVORA_PULSE_POINTER)
#undef HALVORA_PULSE_POINTER
};

// The loaded table, or null when libpulse cannot be loaded (always null on Windows). Loaded
// once, on the first call, from any thread; the first failure logs a warning that PulseAudio
// device names will not be expanded.
const PulseApi* pulse_api();

struct PulseError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One client connection with its own main loop, used from one thread. Nothing in it waits
// longer than the time-outs given, so an absent or stuck server never hangs the caller.
class PulseConnection {
 public:
  // Connects to the default server (PULSE_SERVER, XDG_RUNTIME_DIR, ...) without spawning one.
  // Throws PulseError when the library is missing, the connection fails or `timeout` passes.
  PulseConnection(const std::string& client_name, std::chrono::milliseconds timeout);
  ~PulseConnection();  // disconnects
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  const PulseApi& api() const { return api_; }
  pa_context* context() const { return context_; }

  // Runs the main loop until `done()` is true. Throws PulseError when `timeout` passes first or
  // the connection fails meanwhile.
  void run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  // Runs the main loop until `operation` has finished (and releases it); throws as run_until.
  void wait_for(pa_operation* operation, std::chrono::milliseconds timeout);
  // Runs the main loop for as long as `keep_going()` is true, waiting without a time limit for
  // the server or for wakeup(); `keep_going` is checked after every wake-up. Throws PulseError
  // when the connection fails (for example when the server goes away).
  void run_while(const std::function<bool()>& keep_going);
  // Interrupts the wait of run_while, so that it checks `keep_going` again. Safe from any thread
  // while the connection exists.
  void wakeup();

 private:
  void check_connection() const;

  const PulseApi& api_;
  pa_mainloop* mainloop_ = nullptr;
  pa_context* context_ = nullptr;
};

// A client configuration file for PulseAudio streams that must survive the server's death: the
// user's own client configuration (included) with shared memory turned off. When the server
// dies while a client still holds part of a shared-memory block (PortAudio's "pulse" device does
// between reads), libpulse waits for that block under the lock the reader needs to let it go,
// and every later call on the stream hangs for good; without shared memory there is no such
// block. Point PULSE_CLIENTCONFIG at it while a stream connects. Written once per process
// (removed at exit); empty when it cannot be written.
std::string pulse_client_config_without_shm();

// (description, name) of every PulseAudio source, monitors of sinks included, or of every
// sink, in PulseAudio's order. Empty when the client is not available; a failure logs a warning
// and gives an empty list.
using PulseDeviceList = std::vector<std::pair<std::string, std::string>>;
PulseDeviceList get_pulse_sources();
PulseDeviceList get_pulse_sinks();

}  // namespace halvora
