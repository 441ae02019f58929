// Login for the web GUI when it is reached from another computer. Requests from this computer
// (loopback addresses) need no login. A remote client logs in with the GUI password
// (web/gui_password.hpp) and then holds the session cookie "halvora_session"; sessions live in
// memory only, so a restart logs everyone out.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "web/http_server.hpp"

namespace halvora::web {

inline constexpr const char* SESSION_COOKIE = "halvora_session";

using LoginClock = std::chrono::steady_clock;

// The sessions of logged-in clients, bounded in number (a new one drops the oldest), each ending
// after `idle` without use or `absolute` after the login. Thread-safe.
class SessionStore {
 public:
  struct Limits {
    std::size_t max_sessions = 64;
    LoginClock::duration idle = std::chrono::hours(12);
    LoginClock::duration absolute = std::chrono::hours(24 * 7);
  };
  SessionStore() = default;
  explicit SessionStore(Limits limits) : limits_(limits) {}

  // A new session; returns its token (64 hex characters from 32 random bytes).
  std::string create(LoginClock::time_point now);
  // True when the token names a live session, which then counts as used at `now`.
  bool use(const std::string& token, LoginClock::time_point now);
  void remove(const std::string& token);
  void clear();
  std::size_t size() const;

 private:
  struct Session {
    std::string token;
    LoginClock::time_point created;
    LoginClock::time_point last_used;
  };
  // Index of the session with this token (every entry is compared, in constant time each).
  std::optional<std::size_t> find(const std::string& token) const;
  void drop_expired(LoginClock::time_point now);

  Limits limits_;
  mutable std::mutex mutex_;
  std::vector<Session> sessions_;
};

// Failed logins per remote address: after n failures in a row the address must wait
// min(2^(n-1), max_delay) seconds from the last failure before its next attempt. A success
// forgets the address; so does `forget_after` without a failure. The table is bounded (a new
// address drops the one whose last failure is oldest). Thread-safe.
class LoginFailures {
 public:
  struct Limits {
    std::size_t max_addresses = 1024;
    std::chrono::seconds max_delay{60};
    std::chrono::seconds forget_after{3600};
  };
  LoginFailures() = default;
  explicit LoginFailures(Limits limits) : limits_(limits) {}

  // Whole seconds (rounded up) until the address may try again; 0 when it may try now.
  long long wait_seconds(const std::string& address, LoginClock::time_point now) const;
  void failed(const std::string& address, LoginClock::time_point now);
  void succeeded(const std::string& address);
  std::size_t size() const;

 private:
  struct Entry {
    std::string address;
    int failures = 0;
    LoginClock::time_point last_failure;
  };
  LoginClock::duration delay(int failures) const;

  Limits limits_;
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

// True for 127.0.0.0/8, ::1 and their IPv4-mapped forms.
bool is_loopback_address(const std::string& address);

// The values of every cookie of this name in the request's Cookie headers.
std::vector<std::string> request_cookies(const HttpRequest& request, const std::string& name);

// Called before any request is dispatched (routes, static files, audio files, Socket.IO).
// nullopt: go on; otherwise the answer to send instead (login redirect, 401, or 403 when remote
// access has no password).
std::optional<HttpResponse> check_gui_access(const HttpRequest& request);

// POST /api/login, POST /api/logout, GET /api/login_status, POST /api/gui_password.
void register_login_routes();

// Logs a warning at start-up when the GUI listens on every interface without a password.
void warn_if_remote_access_unprotected();

}  // namespace halvora::web
