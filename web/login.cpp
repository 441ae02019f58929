#include "web/login.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <semaphore>

#include "core/logging.hpp"
#include "core/settings.hpp"
#include "web/gui_password.hpp"

namespace halvora::web {

// ---- Sessions ----------------------------------------------------------------------------

std::optional<std::size_t> SessionStore::find(const std::string& token) const {
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < sessions_.size(); ++i) {
    if (equal_in_constant_time(sessions_[i].token, token) && !found) found = i;
  }
  return found;
}

void SessionStore::drop_ended(LoginClock::time_point now, const std::string* password_stamp,
                              std::vector<std::string>& ended) {
  std::erase_if(sessions_, [&](const Session& s) {
    const bool over = now - s.last_used >= limits_.idle || now - s.created >= limits_.absolute ||
                      (password_stamp && s.password_stamp != *password_stamp);
    if (over) ended.push_back(s.id);
    return over;
  });
}

void SessionStore::report(const std::vector<std::string>& ended) const {
  if (ended.empty()) return;
  EndListener listener;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    listener = listener_;
  }
  if (!listener) return;
  for (const std::string& id : ended) listener(id);
}

std::string SessionStore::create(LoginClock::time_point now, const std::string& password_stamp) {
  std::string token = random_hex(32);
  std::string id = random_hex(8);
  std::vector<std::string> ended;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the expired: the password checked may have been replaced meanwhile, and then it is
    // this session that ends at its first use, not those of the new password.
    drop_ended(now, nullptr, ended);
    // Sessions are kept in order of creation: the front is the oldest.
    while (!sessions_.empty() && sessions_.size() >= limits_.max_sessions) {
      ended.push_back(sessions_.front().id);
      sessions_.erase(sessions_.begin());
    }
    if (limits_.max_sessions > 0) sessions_.push_back({token, std::move(id), password_stamp, now, now});
  }
  report(ended);
  return token;
}

std::optional<std::string> SessionStore::use(const std::string& token, LoginClock::time_point now,
                                             const std::string& password_stamp) {
  if (token.empty()) return std::nullopt;
  std::optional<std::string> id;
  std::vector<std::string> ended;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    drop_ended(now, &password_stamp, ended);
    if (auto index = find(token)) {
      sessions_[*index].last_used = now;
      id = sessions_[*index].id;
    }
  }
  report(ended);
  return id;
}

void SessionStore::remove(const std::string& token) {
  std::vector<std::string> ended;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto index = find(token)) {
      ended.push_back(sessions_[*index].id);
      sessions_.erase(sessions_.begin() + static_cast<std::ptrdiff_t>(*index));
    }
  }
  report(ended);
}

void SessionStore::clear() {
  std::vector<std::string> ended;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Session& s : sessions_) ended.push_back(s.id);
    sessions_.clear();
  }
  report(ended);
}

void SessionStore::sweep(LoginClock::time_point now, const std::string& password_stamp) {
  std::vector<std::string> ended;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    drop_ended(now, &password_stamp, ended);
  }
  report(ended);
}

void SessionStore::set_end_listener(EndListener listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  listener_ = std::move(listener);
}

std::size_t SessionStore::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sessions_.size();
}

// ---- Failed logins -----------------------------------------------------------------------

LoginClock::duration LoginFailures::delay(int failures) const {
  if (failures <= 0) return LoginClock::duration::zero();
  const int shift = std::min(failures - 1, 30);
  return std::min<LoginClock::duration>(std::chrono::seconds(1LL << shift), limits_.max_delay);
}

long long LoginFailures::wait_seconds(const std::string& address, LoginClock::time_point now) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Entry& e : entries_) {
    if (e.address != address) continue;
    const auto left = e.last_failure + delay(e.failures) - now;
    if (left <= LoginClock::duration::zero()) return 0;
    return std::chrono::ceil<std::chrono::seconds>(left).count();
  }
  return 0;
}

void LoginFailures::failed(const std::string& address, LoginClock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(entries_, [&](const Entry& e) { return now - e.last_failure >= limits_.forget_after; });
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.address == address; });
  if (it == entries_.end()) {
    if (limits_.max_addresses == 0) return;
    if (entries_.size() >= limits_.max_addresses) {
      entries_.erase(std::min_element(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
        return a.last_failure < b.last_failure;
      }));
    }
    entries_.push_back({address, 0, now});
    it = entries_.end() - 1;
  }
  it->failures = std::min(it->failures + 1, 1000);
  it->last_failure = now;
}

void LoginFailures::succeeded(const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(entries_, [&](const Entry& e) { return e.address == address; });
}

std::size_t LoginFailures::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

// ---- Requests ----------------------------------------------------------------------------

bool is_loopback_address(const std::string& address) {
  std::string a = address;
  if (a.size() > 2 && a.front() == '[' && a.back() == ']') a = a.substr(1, a.size() - 2);
  in_addr v4{};
  if (::inet_pton(AF_INET, a.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, a.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

std::vector<std::string> request_cookies(const HttpRequest& request, const std::string& name) {
  std::vector<std::string> values;
  for (const auto& [key, value] : request.headers) {
    if (key.size() != 6 || !std::equal(key.begin(), key.end(), "cookie", [](unsigned char a, char b) {
          return std::tolower(a) == b;
        })) {
      continue;
    }
    std::size_t pos = 0;
    while (pos <= value.size()) {
      std::size_t end = value.find(';', pos);
      if (end == std::string::npos) end = value.size();
      std::string pair = value.substr(pos, end - pos);
      pair.erase(0, pair.find_first_not_of(" \t"));
      if (pair.size() > name.size() && pair.compare(0, name.size(), name) == 0 && pair[name.size()] == '=') {
        std::string v = pair.substr(name.size() + 1);
        v.erase(v.find_last_not_of(" \t") + 1);
        values.push_back(v);
      }
      pos = end + 1;
    }
  }
  return values;
}

namespace {

SessionStore& sessions() {
  static SessionStore store;
  return store;
}

LoginFailures& failures() {
  static LoginFailures table;
  return table;
}

// Argon2id takes 64 MiB for each check, so one runs at a time. A couple of logins may wait their
// turn for a short while (on the server's handler threads, so never more than these); the rest
// are asked to come back.
constexpr int MAX_WAITING_CHECKS = 2;
constexpr auto CHECK_WAIT = std::chrono::seconds(2);
std::binary_semaphore check_turn{1};
std::atomic<int> checks_in_line{0};  // running and waiting

// A login's turn to check its password, held for the object's lifetime when it got one.
class CheckTurn {
 public:
  CheckTurn() {
    if (checks_in_line.fetch_add(1) < 1 + MAX_WAITING_CHECKS) has_turn_ = check_turn.try_acquire_for(CHECK_WAIT);
  }
  ~CheckTurn() {
    if (has_turn_) check_turn.release();
    checks_in_line.fetch_sub(1);
  }
  CheckTurn(const CheckTurn&) = delete;
  CheckTurn& operator=(const CheckTurn&) = delete;
  bool has_turn() const { return has_turn_; }

 private:
  bool has_turn_ = false;
};

const std::string NO_PASSWORD_TEXT =
    "Remote access to this station's web GUI needs a GUI password, and none is set. Set it on the "
    "station's computer with `halvora --set-gui-password` in its working folder (from a checkout: "
    "`./scripts/run.sh --set-gui-password`) or on the settings page.";

// The id of the live session the request's cookie names; nullopt when none.
std::optional<std::string> login_of(const HttpRequest& request) {
  const std::vector<std::string> tokens = request_cookies(request, SESSION_COOKIE);
  if (tokens.empty()) return std::nullopt;
  const std::string stamp = gui_password_stamp();
  for (const std::string& token : tokens) {
    if (auto id = sessions().use(token, LoginClock::now(), stamp)) return id;
  }
  return std::nullopt;
}

bool has_session(const HttpRequest& request) { return login_of(request).has_value(); }

bool wants_page(const HttpRequest& request) {
  if (request.method != "GET" && request.method != "HEAD") return false;
  std::string accept = request.header("Accept");
  std::transform(accept.begin(), accept.end(), accept.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return accept.find("text/html") != std::string::npos;
}

bool is_exempt(const HttpRequest& request) {
  static const char* const open_files[] = {"/login.html", "/css/style.css", "/js/common.js", "/js/login.js",
                                           "/favicon.ico", "/api/login_status"};
  if (request.method == "GET" || request.method == "HEAD") {
    return std::find(std::begin(open_files), std::end(open_files), request.path) != std::end(open_files);
  }
  return request.method == "POST" && request.path == "/api/login";
}

std::string percent_encode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

HttpResponse no_password_answer(const HttpRequest& request) {
  if (!wants_page(request)) {
    return HttpResponse::json({{"error", "No GUI password is set"}, {"message", NO_PASSWORD_TEXT}}, 403);
  }
  HttpResponse r;
  r.status = 403;
  r.content_type = "text/html; charset=utf-8";
  r.body =
      "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>Halvora – No access</title>"
      "<style>body{font-family:system-ui,sans-serif;max-width:40rem;margin:3rem auto;padding:0 1rem;"
      "line-height:1.45}code{background:#f0f1f4;padding:.1rem .3rem;border-radius:4px}</style></head><body>"
      "<h1>Halvora: no GUI password set</h1>"
      "<p>Remote access to this station's web GUI needs a GUI password, and none is set.</p>"
      "<p>Set it on the station's computer with <code>halvora --set-gui-password</code> in its working "
      "folder (from a checkout: <code>./scripts/run.sh --set-gui-password</code>) or on the "
      "settings page of the GUI opened there, then reload this page.</p></body></html>";
  return r;
}

std::string session_cookie(const std::string& token, long long max_age) {
  return std::string(SESSION_COOKIE) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" +
         std::to_string(max_age);
}

HttpResponse login_error(int status, const std::string& message) {
  return HttpResponse::json({{"status", "error"}, {"message", message}}, status);
}

// The "password" member of a posted JSON object; BadRequest when there is none.
std::string posted_password(const HttpRequest& request) {
  nlohmann::json body = request.json();
  if (!body.is_object() || !body.contains("password") || !body["password"].is_string())
    throw BadRequest("The body must be a JSON object with a \"password\" text");
  return body["password"].get<std::string>();
}

HttpResponse too_many_wrong_passwords(long long wait) {
  HttpResponse r = login_error(429, "Too many wrong passwords; try again in " + std::to_string(wait) + " s");
  r.headers.emplace_back("Retry-After", std::to_string(wait));
  return r;
}

HttpResponse handle_login(const HttpRequest& request) {
  const std::string& address = request.remote_address;
  if (!gui_password_is_set()) return login_error(403, NO_PASSWORD_TEXT);
  if (long long wait = failures().wait_seconds(address, LoginClock::now()); wait > 0) {
    return too_many_wrong_passwords(wait);
  }
  std::string password = posted_password(request);
  bool matches = false;
  std::string stamp;
  {
    CheckTurn turn;
    if (!turn.has_turn()) {
      HttpResponse r = login_error(429, "The station is busy; try again in 1 s");
      r.headers.emplace_back("Retry-After", "1");
      return r;
    }
    // A login that waited behind a wrong one of the same address waits out that delay too.
    if (long long wait = failures().wait_seconds(address, LoginClock::now()); wait > 0) {
      return too_many_wrong_passwords(wait);
    }
    try {
      matches = gui_password_matches(password, GUI_PASSWORD_FILE, &stamp);
    } catch (const std::exception& e) {
      HLV_ERROR("Error checking the GUI password: {}", e.what());
    }
  }
  if (!matches) {
    failures().failed(address, LoginClock::now());
    HLV_WARNING("Failed GUI login from {}", address);
    return login_error(401, "Wrong password");
  }
  failures().succeeded(address);
  const std::string token = sessions().create(LoginClock::now(), stamp);
  HLV_INFO("GUI login from {}", address);
  HttpResponse r = HttpResponse::json({{"status", "success"}});
  const auto absolute = std::chrono::duration_cast<std::chrono::seconds>(SessionStore::Limits{}.absolute);
  r.headers.emplace_back("Set-Cookie", session_cookie(token, absolute.count()));
  return r;
}

HttpResponse handle_logout(const HttpRequest& request) {
  for (const std::string& token : request_cookies(request, SESSION_COOKIE)) sessions().remove(token);
  HLV_INFO("GUI logout from {}", request.remote_address);
  HttpResponse r = HttpResponse::json({{"status", "success"}});
  r.headers.emplace_back("Set-Cookie", session_cookie("", 0));
  return r;
}

HttpResponse handle_set_password(const HttpRequest& request) {
  if (!is_loopback_address(request.remote_address)) {
    HLV_WARNING("GUI password change refused from {}: only this computer may set it", request.remote_address);
    return login_error(403, "The GUI password can be set only on the station's computer");
  }
  std::string password = posted_password(request);
  if (std::string problem = gui_password_problem(password); !problem.empty()) return login_error(400, problem);
  try {
    save_gui_password(password);
  } catch (const std::exception& e) {
    HLV_ERROR("Error saving the GUI password: {}", e.what());
    return login_error(500, "The GUI password could not be saved (see the log)");
  }
  // A new password ends every session that the old one opened.
  sessions().clear();
  HLV_INFO("GUI password set from the settings page");
  return HttpResponse::json({{"status", "success"}});
}

HttpResponse login_required_answer(const HttpRequest& request) {
  if (wants_page(request)) {
    std::string target = request.path + (request.query.empty() ? "" : "?" + request.query);
    HttpResponse r;
    r.status = 302;
    r.content_type = "text/plain";
    r.body = "Login required";
    r.headers.emplace_back("Location", "/login.html?next=" + percent_encode(target));
    return r;
  }
  return HttpResponse::json({{"error", "Login required"}}, 401);
}

}  // namespace

AccessDecision gui_access(const HttpRequest& request) {
  AccessDecision decision;
  if (is_loopback_address(request.remote_address)) return decision;
  if (!gui_password_is_set()) {
    decision.refusal = no_password_answer(request);
    return decision;
  }
  if (auto login = login_of(request)) {
    decision.login = std::move(*login);
    return decision;
  }
  if (!is_exempt(request)) decision.refusal = login_required_answer(request);
  return decision;
}

std::optional<HttpResponse> check_gui_access(const HttpRequest& request) { return gui_access(request).refusal; }

void end_stale_logins() {
  if (sessions().size() == 0) return;
  sessions().sweep(LoginClock::now(), gui_password_stamp());
}

void set_login_end_listener(std::function<void(const std::string& login)> listener) {
  sessions().set_end_listener(std::move(listener));
}

void register_login_routes() {
  add_route("POST", "/api/login", handle_login);
  add_route("POST", "/api/logout", handle_logout);
  add_route("GET", "/api/login_status", [](const HttpRequest& request) {
    return HttpResponse::json({{"logged_in", has_session(request)},
                               {"remote", !is_loopback_address(request.remote_address)},
                               {"password_set", gui_password_is_set()}});
  });
  add_route("POST", "/api/gui_password", handle_set_password);
}

void warn_if_remote_access_unprotected() {
  if (current_settings().allow_remote_access == 1 && !gui_password_is_set()) {
    HLV_WARNING(
        "Remote access to the web GUI is on but no GUI password is set: other computers are refused until "
        "one is set with 'halvora --set-gui-password' in the working folder (from a checkout: "
        "'./scripts/run.sh --set-gui-password') or on the settings page");
  }
}

}  // namespace halvora::web
