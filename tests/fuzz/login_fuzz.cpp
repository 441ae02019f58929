// The GUI login and the session cookie, as a remote client meets them (no server; the routes and
// the access check called directly). The input is three parts: the first line is a Cookie
// header, the second a request path (with "?query"), the rest the body of a login.
//  - A login answers 200 only to a JSON object whose "password" is the GUI password, and only
//    then sets a cookie, which names a session that opens the GUI; 401 only to another password.
//  - The cookie values read from a header are the ones written back into a header.
//  - A header from the input opens nothing that no header would not open; the same header
//    with a live session beside it opens the GUI, and after a logout with it no longer does.
//  - A refused page request is sent to the login page with the way back (only unreserved
//    characters and %XX escapes) that decodes to the path asked for.
// Each input runs in a scratch working folder holding the password file; a crash input lands
// where -artifact_prefix says (run_fuzzer.sh gives an absolute one).
#include <sodium.h>

#include <cctype>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_support.hpp"
#include "support/test_files.hpp"
#include "web/gui_password.hpp"
#include "web/http_server.hpp"
#include "web/login.hpp"

namespace {

using namespace halvora;
using namespace halvora::web;

const std::string PASSWORD = "correct horse battery";
const std::string REMOTE = "203.0.113.9";

const test::TempDir& folder() {
  static const test::TempDir dir("login-fuzz");
  return dir;
}

HttpRequest request(const std::string& method, const std::string& target, const std::string& cookie,
                    const std::string& address = REMOTE) {
  HttpRequest r;
  r.method = method;
  const auto mark = target.find('?');
  r.path = target.substr(0, mark);
  if (mark != std::string::npos) r.query = target.substr(mark + 1);
  r.remote_address = address;
  if (!cookie.empty()) r.headers.emplace_back("Cookie", cookie);
  return r;
}

std::vector<std::string> set_cookies(const HttpResponse& response) {
  std::vector<std::string> values;
  for (const auto& [name, value] : response.headers)
    if (name == "Set-Cookie") values.push_back(value);
  return values;
}

// A login from an address of its own, so that earlier failures never make it wait.
HttpResponse log_in(const std::string& body) {
  static unsigned counter = 0;
  ++counter;
  HttpRequest r = request("POST", "/api/login", "",
                          "10." + std::to_string((counter >> 16) & 255) + "." + std::to_string((counter >> 8) & 255) +
                              "." + std::to_string(counter & 255));
  r.body = body;
  return dispatch_route(r);
}

// The session token a successful login sets.
std::string token_of(const HttpResponse& response) {
  static const std::regex cookie("halvora_session=([0-9a-f]{64}); Path=/; HttpOnly; SameSite=Strict; Max-Age=604800");
  const std::vector<std::string> cookies = set_cookies(response);
  FUZZ_CHECK(cookies.size() == 1);
  std::smatch match;
  FUZZ_CHECK(std::regex_match(cookies.front(), match, cookie));
  return match[1];
}

void check_login(const std::string& body) {
  const HttpResponse response = log_in(body);
  const nlohmann::json posted = nlohmann::json::parse(body, nullptr, false);
  const bool has_password = posted.is_object() && posted.contains("password") && posted["password"].is_string();
  FUZZ_CHECK(response.status == 200 || response.status == 400 || response.status == 401);
  if (response.status == 200) {
    FUZZ_CHECK(has_password && posted["password"] == PASSWORD);
    const std::string token = token_of(response);
    FUZZ_CHECK(!check_gui_access(request("GET", "/", std::string(SESSION_COOKIE) + "=" + token)));
    return;
  }
  FUZZ_CHECK(set_cookies(response).empty());
  if (response.status == 401) FUZZ_CHECK(has_password && posted["password"] != PASSWORD);
}

void check_cookie_values(const std::string& header) {
  const std::vector<std::string> values = request_cookies(request("GET", "/", header), SESSION_COOKIE);
  std::string rejoined;
  for (const std::string& value : values) {
    FUZZ_CHECK(value.find(';') == std::string::npos);
    FUZZ_CHECK(value.empty() || (value.back() != ' ' && value.back() != '\t'));
    rejoined += (rejoined.empty() ? "" : "; ") + std::string(SESSION_COOKIE) + "=" + value;
  }
  FUZZ_CHECK(request_cookies(request("GET", "/", rejoined), SESSION_COOKIE) == values);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A refused request: a page request goes to the login page with its way back, anything else
// is told 401.
void check_refusal(const HttpRequest& asked, const HttpResponse& answer, bool page) {
  if (!page) {
    FUZZ_CHECK(answer.status == 401);
    return;
  }
  FUZZ_CHECK(answer.status == 302);
  std::string location;
  for (const auto& [name, value] : answer.headers)
    if (name == "Location") location = value;
  const std::string prefix = "/login.html?next=";
  FUZZ_CHECK(location.rfind(prefix, 0) == 0);
  std::string decoded;
  for (std::size_t i = prefix.size(); i < location.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(location[i]);
    if (c == '%') {
      FUZZ_CHECK(i + 2 < location.size() && hex_value(location[i + 1]) >= 0 && hex_value(location[i + 2]) >= 0);
      decoded += static_cast<char>(hex_value(location[i + 1]) * 16 + hex_value(location[i + 2]));
      i += 2;
    } else {
      FUZZ_CHECK(std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/');
      decoded += static_cast<char>(c);
    }
  }
  FUZZ_CHECK(decoded == asked.path + (asked.query.empty() ? "" : "?" + asked.query));
}

void check_access(const std::string& header, const std::string& target) {
  const HttpResponse login = log_in(nlohmann::json{{"password", PASSWORD}}.dump());
  FUZZ_CHECK(login.status == 200);
  const std::string live = std::string(SESSION_COOKIE) + "=" + token_of(login);

  for (const bool page : {false, true}) {
    HttpRequest without = request("GET", target, "");
    HttpRequest with = request("GET", target, header);
    if (page) {
      without.headers.emplace_back("Accept", "text/html");
      with.headers.emplace_back("Accept", "text/html");
    }
    const auto open = check_gui_access(without);
    const auto answer = check_gui_access(with);
    FUZZ_CHECK(answer.has_value() == open.has_value());
    if (answer) {
      FUZZ_CHECK(answer->status == open->status && answer->headers == open->headers);
      check_refusal(with, *answer, page);
    }
    for (const std::string& both : {header + "; " + live, live + "; " + header}) {
      HttpRequest session = request("GET", target, both);
      if (page) session.headers.emplace_back("Accept", "text/html");
      FUZZ_CHECK(!check_gui_access(session));
    }
  }

  // A logout with the header and the session ends the session.
  FUZZ_CHECK(dispatch_route(request("POST", "/api/logout", header + "; " + live)).status == 200);
  FUZZ_CHECK(check_gui_access(request("GET", "/api/status", live)).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_logging();
  if (sodium_init() < 0) std::abort();
  // The stored hash names its own cost: the least Argon2id allows, so that a login is quick.
  char hash[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(hash, PASSWORD.data(), PASSWORD.size(), crypto_pwhash_OPSLIMIT_MIN,
                        crypto_pwhash_MEMLIMIT_MIN) != 0)
    std::abort();
  test::write_file(folder().file(GUI_PASSWORD_FILE), std::string(hash) + "\n");
  register_login_routes();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // The GUI password file is looked for in the working folder; libFuzzer's own paths stay
  // relative to the folder it was started in.
  const test::WorkingDirectory inside(folder().path());
  const std::string text = fuzz::text_of(data, size);
  const auto first = text.find('\n');
  const auto second = first == std::string::npos ? std::string::npos : text.find('\n', first + 1);
  const std::string header = text.substr(0, first);
  const std::string target = first == std::string::npos ? "/" : text.substr(first + 1, second - first - 1);
  const std::string body = second == std::string::npos ? "" : text.substr(second + 1);

  check_login(body);
  check_cookie_values(header);
  check_access(header, target);
  return 0;
}
