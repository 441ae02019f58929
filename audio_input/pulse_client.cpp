/*
 * Loads libpulse at run time and calls it through a table of function pointers, so a machine
 * without the library merely loses these features. PulseConnection owns one main loop and one
 * context, and its callbacks run on the calling thread while one of its run or wait methods turns
 * the loop. It reports failures by throwing PulseError; the two listing functions open a
 * short-lived connection, catch such errors and return an empty list. Independently of this, a
 * client settings file that disables shared memory is written once per process.
 */
#include "audio_input/pulse_client.hpp"

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/logging.hpp"

#ifndef _WIN32
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>
#endif

namespace halvora {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto CONNECT_TIMEOUT = std::chrono::milliseconds(3000);
constexpr auto LIST_TIMEOUT = std::chrono::milliseconds(3000);
// Longest single wait of the main loop, so that deadlines are checked often enough.
constexpr auto POLL_SLICE = std::chrono::milliseconds(100);

// Loading is all or nothing: a single unresolved function rejects the whole library, so callers
// holding a non-null table need not check its entries.
const PulseApi* load_pulse_api() {
#ifdef _WIN32
  return nullptr;
#else
  void* library = dlopen("libpulse.so.0", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    // dlerror() may return null, so the warning has a fallback text.
    const char* why = dlerror();
    HLV_WARNING("PulseAudio client library not available ({}) - PulseAudio device names will "
                "not be expanded",
                why ? why : "libpulse.so.0 not found");
    return nullptr;
  }
  // Static, because the returned pointer must stay valid after this function ends.
  static PulseApi api;
  std::string missing;
// The declarations in the PulseAudio headers supply each pointer's type. Missing names are
// collected rather than stopping at the first, so that one warning lists them all.
#define HALVORA_PULSE_RESOLVE(fn)                                          \
  api.fn = reinterpret_cast<decltype(&::fn)>(dlsym(library, #fn));         \
  if (api.fn == nullptr) missing += (missing.empty() ? "" : ", ") + std::string(#fn);
  HALVORA_PULSE_FUNCTIONS(HALVORA_PULSE_RESOLVE)
#undef HALVORA_PULSE_RESOLVE
  if (!missing.empty()) {
    HLV_WARNING("PulseAudio client library lacks {} - PulseAudio device names will not be "
                "expanded",
                missing);
    // Pointers already resolved are dangling after this, so the table must not be handed out.
    dlclose(library);
    return nullptr;
  }
  return &api;  // the library stays loaded for the whole run
#endif
}

// Turns the null result into an exception, which lets PulseConnection hold a reference.
const PulseApi& require_api() {
  const PulseApi* api = pulse_api();
  if (api == nullptr) throw PulseError("PulseAudio client library not available");
  return *api;
}

// Time left until the deadline, limited to 0 to 100 ms: 250 ms left gives 100000, 40 ms gives
// 40000 and a passed deadline gives 0. A negative value must not get through, since the main loop
// takes it as a wait without limit.
int slice_usec(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
  if (left > POLL_SLICE) left = POLL_SLICE;
  return static_cast<int>(left.count() > 0 ? left.count() : 0);
}

// Python-like text of a listing: [('description', 'name'), ...].
std::string list_text(const PulseDeviceList& list) {
  std::vector<std::string> items;
  items.reserve(list.size());
  for (const auto& [description, name] : list) {
    items.push_back(fmt::format("('{}', '{}')", description, name));
  }
  return fmt::format("[{}]", fmt::join(items, ", "));
}

// Filled by collect() through the userdata pointer, so it must outlive the operation. `done` tells
// a listing that reached its end from an operation that stopped for another reason.
struct Listing {
  PulseDeviceList devices;
  bool done = false;
  bool failed = false;
};

template <typename Info>
void collect(pa_context*, const Info* info, int eol, void* userdata) {
  auto* listing = static_cast<Listing*>(userdata);
  // libpulse calls back once per device with eol 0, then a last time with a positive value at the
  // end or a negative one on error.
  if (eol != 0) {
    listing->failed = eol < 0;
    listing->done = true;
    return;
  }
  if (info != nullptr) {
    // The strings belong to libpulse and are valid only during the callback, so they are copied;
    // null ones become empty.
    listing->devices.emplace_back(info->description ? info->description : "",
                                  info->name ? info->name : "");
  }
}

// The client configuration libpulse would read by itself: PULSE_CLIENTCONFIG, else the user's
// file, else the system's.
std::string own_client_config() {
  if (const char* named = std::getenv("PULSE_CLIENTCONFIG"); named != nullptr && *named != '\0') {
    return named;
  }
  std::filesystem::path user;
  // When XDG_CONFIG_HOME is set, HOME is not consulted, even if no file exists under the former.
  if (const char* config_home = std::getenv("XDG_CONFIG_HOME"); config_home && *config_home) {
    user = std::filesystem::path(config_home) / "pulse" / "client.conf";
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    user = std::filesystem::path(home) / ".config" / "pulse" / "client.conf";
  }
  std::error_code ec;
  // The error_code overloads treat an unreadable path as no file instead of throwing.
  if (!user.empty() && std::filesystem::is_regular_file(user, ec)) return user.string();
  if (std::filesystem::is_regular_file("/etc/pulse/client.conf", ec)) return "/etc/pulse/client.conf";
  return "";
}

// At namespace scope because an atexit handler takes no arguments.
std::string no_shm_config_path;

void remove_no_shm_config() {
  std::error_code ec;
  // Errors are ignored: an exception leaving an exit handler would terminate the process.
  std::filesystem::remove(no_shm_config_path, ec);
}

std::string write_no_shm_config() {
#ifdef _WIN32
  return "";
#else
  std::error_code ec;
  std::string path =
      (std::filesystem::temp_directory_path(ec) / "halvora-pulse-client-XXXXXX.conf").string();
  if (ec) return "";
  // The 5 is the length of ".conf". The six X before it are replaced in place, so `path` holds the
  // real name afterwards.
  const int fd = mkstemps(path.data(), 5);  // a new file of our own, never someone's link
  if (fd < 0) {
    HLV_WARNING("Could not create a PulseAudio client settings file in {}",
                std::filesystem::temp_directory_path(ec).string());
    return "";
  }
  const std::string own = own_client_config();
  std::string text =
      "# PulseAudio client settings for Halvora's audio streams: the usual ones, without\n"
      "# shared memory.\n";
  // The usual settings are included first so that the line after them wins should they enable
  // shared memory.
  if (!own.empty()) text += ".include " + own + "\n";
  text += "enable-shm = no\n";
  // A short write counts as a failure too, since the line that matters comes last in the text.
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  if (!written) {
    HLV_WARNING("Could not write PulseAudio client settings to {}", path);
    unlink(path.c_str());
    return "";
  }
  no_shm_config_path = path;
  std::atexit(&remove_no_shm_config);
  return no_shm_config_path;
#endif
}

}  // namespace

std::string pulse_client_config_without_shm() {
  // An empty result is remembered as well: after a failure no second attempt is made in this
  // process.
  static const std::string path = write_no_shm_config();  // thread-safe, once
  return path;
}

const PulseApi* pulse_api() {
  // A failed load is also kept, so its warning appears once and a library installed later is found
  // only after a restart.
  static const PulseApi* api = load_pulse_api();  // thread-safe, once
  return api;
}

// Returns only once the context is ready. The destructor does not run when a constructor throws,
// so each failure path releases what exists by then, the context before the loop it runs on.
PulseConnection::PulseConnection(const std::string& client_name,
                                 std::chrono::milliseconds timeout)
    : api_(require_api()) {
  mainloop_ = api_.pa_mainloop_new();
  if (mainloop_ == nullptr) throw PulseError("cannot create a PulseAudio main loop");
  context_ = api_.pa_context_new(api_.pa_mainloop_get_api(mainloop_), client_name.c_str());
  if (context_ == nullptr) {
    api_.pa_mainloop_free(mainloop_);
    throw PulseError("cannot create a PulseAudio context");
  }
  try {
    // This only begins connecting; the wait below completes it. The flag makes a missing server an
    // error instead of starting one.
    if (api_.pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      throw PulseError(fmt::format("connection failed: {}",
                                   api_.pa_strerror(api_.pa_context_errno(context_))));
    }
    run_until([this] { return api_.pa_context_get_state(context_) == PA_CONTEXT_READY; },
              timeout);
  } catch (...) {
    api_.pa_context_disconnect(context_);
    api_.pa_context_unref(context_);
    api_.pa_mainloop_free(mainloop_);
    throw;
  }
}

PulseConnection::~PulseConnection() {
  api_.pa_context_disconnect(context_);
  api_.pa_context_unref(context_);
  api_.pa_mainloop_free(mainloop_);
}

void PulseConnection::check_connection() const {
  // Neither state can recover. Without this test run_until would sit out its whole timeout and
  // run_while, which has none, could block for good.
  const pa_context_state_t state = api_.pa_context_get_state(context_);
  if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
    throw PulseError(fmt::format("connection failed: {}",
                                 api_.pa_strerror(api_.pa_context_errno(context_))));
  }
}

// The condition is tested before the deadline, so an answer that arrives in the last round still
// counts. An idle wait of 3000 ms takes about thirty rounds of 100 ms.
void PulseConnection::run_until(const std::function<bool()>& done,
                                std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!done()) {
    check_connection();
    if (Clock::now() >= deadline) {
      throw PulseError(fmt::format("no answer from the PulseAudio server within {} ms",
                                   timeout.count()));
    }
    // The three steps must run in this order; callbacks are called during dispatch.
    if (api_.pa_mainloop_prepare(mainloop_, slice_usec(deadline)) < 0 ||
        api_.pa_mainloop_poll(mainloop_) < 0 || api_.pa_mainloop_dispatch(mainloop_) < 0) {
      throw PulseError("PulseAudio main loop failed");
    }
  }
}

// Takes over the caller's reference to the operation and releases it on each path. It returns for
// a cancelled operation too, so callers must check that their result is complete.
void PulseConnection::wait_for(pa_operation* operation, std::chrono::milliseconds timeout) {
  if (operation == nullptr) {
    throw PulseError(fmt::format("request refused: {}",
                                 api_.pa_strerror(api_.pa_context_errno(context_))));
  }
  try {
    run_until(
        [&] { return api_.pa_operation_get_state(operation) != PA_OPERATION_RUNNING; }, timeout);
  } catch (...) {
    // Cancelling keeps the callback from writing later into userdata that the unwinding caller is
    // about to destroy.
    api_.pa_operation_cancel(operation);
    api_.pa_operation_unref(operation);
    throw;
  }
  api_.pa_operation_unref(operation);
}

void PulseConnection::run_while(const std::function<bool()>& keep_going) {
  while (keep_going()) {
    check_connection();
    // -1 waits without limit, so the condition is tested again only after an event or a wakeup().
    if (api_.pa_mainloop_prepare(mainloop_, -1) < 0 || api_.pa_mainloop_poll(mainloop_) < 0 ||
        api_.pa_mainloop_dispatch(mainloop_) < 0) {
      throw PulseError("PulseAudio main loop failed");
    }
  }
}

// Interrupts the wait in run_while, also from another thread. Whatever keep_going reads must be
// changed before this call, or the loop may go back to sleep on the old value.
void PulseConnection::wakeup() { api_.pa_mainloop_wakeup(mainloop_); }

PulseDeviceList get_pulse_sources() {
  // The loader has already logged why the library is unusable, so this avoids a further warning
  // per call.
  if (pulse_api() == nullptr) return {};
  try {
    // Connecting and listing have separate limits, so a silent server can hold the caller for
    // about 6 s in total.
    PulseConnection connection("Halvora-sources", CONNECT_TIMEOUT);
    Listing listing;
    connection.wait_for(connection.api().pa_context_get_source_info_list(
                            connection.context(), &collect<pa_source_info>, &listing),
                        LIST_TIMEOUT);
    if (!listing.done || listing.failed) throw PulseError("the source listing failed");
    HLV_DEBUG("Found PulseAudio sources: {}", list_text(listing.devices));
    return listing.devices;
  } catch (const std::exception& e) {
    HLV_WARNING("Error getting PulseAudio sources: {}", e.what());
    return {};
  }
}

PulseDeviceList get_pulse_sinks() {
  if (pulse_api() == nullptr) return {};
  try {
    PulseConnection connection("Halvora-sinks", CONNECT_TIMEOUT);
    Listing listing;
    // Sinks arrive as another struct type, hence a separate instantiation of the same callback.
    connection.wait_for(connection.api().pa_context_get_sink_info_list(
                            connection.context(), &collect<pa_sink_info>, &listing),
                        LIST_TIMEOUT);
    if (!listing.done || listing.failed) throw PulseError("the sink listing failed");
    HLV_DEBUG("Found PulseAudio sinks: {}", list_text(listing.devices));
    return listing.devices;
  } catch (const std::exception& e) {
    HLV_WARNING("Error getting PulseAudio sinks: {}", e.what());
    return {};
  }
}

}  // namespace halvora
