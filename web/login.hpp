// Login for the web GUI when it is reached from another computer. Requests from this computer
// (loopback addresses) need no login. A remote client logs in with the GUI password
// (web/gui_password.hpp) and then holds the session cookie "halvora_session"; sessions live in
// memory only, so a restart logs everyone out, and so does a new password. A session that ends
// takes the client's live-event connections with it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "web/http_server.hpp"

namespace halvora::web {

inline constexpr const char* SESSION_COOKIE = "halvora_session";

using LoginClock = std::chrono::steady_clock;

// The sessions of logged-in clients, bounded in number (a new one drops the oldest), each ending
// after `idle` without use, `absolute` after the login, or when the password it was opened with
// is no longer the one set. Each session has a token (the secret the client holds) and an id
// (which names it elsewhere, for example to the live-event sessions it opened). Thread-safe.
class SessionStore {
 public:
  struct Limits {
    std::size_t max_sessions = 64;
    LoginClock::duration idle = std::chrono::hours(12);
    LoginClock::duration absolute = std::chrono::hours(24 * 7);
  };
  // Told the id of each session that ends, whatever the reason; called without the store's lock.
  using EndListener = std::function<void(const std::string& id)>;

  SessionStore() = default;
  explicit SessionStore(Limits limits) : limits_(limits) {}

  // A new session, opened with the password whose stamp is `password_stamp` (see
  // gui_password_stamp); returns its token (64 hex characters from 32 random bytes).
  std::string create(LoginClock::time_point now, const std::string& password_stamp = "");
  // The id of the live session the token names, which then counts as used at `now`; nullopt when
  // none. Every session opened with another password than `password_stamp` has ended.
  std::optional<std::string> use(const std::string& token, LoginClock::time_point now,
                                 const std::string& password_stamp = "");
  void remove(const std::string& token);
  void clear();
  // Ends the sessions that expired or were opened with another password than `password_stamp`.
  void sweep(LoginClock::time_point now, const std::string& password_stamp);
  std::size_t size() const;
  void set_end_listener(EndListener listener);

 private:
  struct Session {
    std::string token;
    std::string id;
    std::string password_stamp;
    LoginClock::time_point created;
    LoginClock::time_point last_used;
  };
  // Index of the session with this token (every entry is compared, in constant time each).
  std::optional<std::size_t> find(const std::string& token) const;
  // Takes out the sessions that expired or (when a stamp is given) belong to another password;
  // adds their ids to `ended`.
  void drop_ended(LoginClock::time_point now, const std::string* password_stamp, std::vector<std::string>& ended);
  // Tells the listener; call without the lock.
  void report(const std::vector<std::string>& ended) const;

  Limits limits_;
  mutable std::mutex mutex_;
  std::vector<Session> sessions_;
  EndListener listener_;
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

// Called before any request is dispatched (routes, static files, audio files, Socket.IO), with
// the request's header: the answer to send instead (login redirect, 401, or 403 when remote
// access has no password), if any, and the login of a remote client that has one.
AccessDecision gui_access(const HttpRequest& request);
// The refusal alone: nullopt when the request may go on.
std::optional<HttpResponse> check_gui_access(const HttpRequest& request);

// Ends the logins that expired or were made with a password that is no longer the one set (for
// example after `halvora --set-gui-password`, run while the station runs). The server calls it
// about once a second.
void end_stale_logins();

// Told the id of each login that ends (log out, expiry, a new password, room for a newer login),
// from whichever thread ends it.
void set_login_end_listener(std::function<void(const std::string& login)> listener);

// POST /api/login, POST /api/logout, GET /api/login_status, POST /api/gui_password.
void register_login_routes();

// Logs a warning at start-up when the GUI listens on every interface without a password.
void warn_if_remote_access_unprotected();

}  // namespace halvora::web
