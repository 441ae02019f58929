// Login for remote access to the web GUI: the password hash file, the sessions, the delay after
// failed logins and the access check in front of every request.
#include "web/login.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "support/test_files.hpp"
#include "web/gui_password.hpp"

namespace halvora::web {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;

const std::string PASSWORD = "correct horse";

TEST(GuiPasswordFile, KeepsOnlyAPrivateHashThatVerifiesTheRightPassword) {
  TempDir dir("gui-password");
  const std::string path = dir.file("gui_password");
  EXPECT_FALSE(gui_password_is_set(path));
  EXPECT_FALSE(gui_password_matches(PASSWORD, path));

  save_gui_password(PASSWORD, path);
  EXPECT_TRUE(gui_password_is_set(path));
  EXPECT_TRUE(gui_password_matches(PASSWORD, path));
  for (const std::string wrong : {"correct horsE", "correct hors", "correct horse ", ""}) {
    EXPECT_FALSE(gui_password_matches(wrong, path)) << wrong;
  }
  const std::string text = test::read_file(path);
  EXPECT_EQ(text.rfind("$argon2id$", 0), 0u) << text;
  EXPECT_EQ(text.find(PASSWORD), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  // Nothing but the file itself is left in the folder (no temporary file).
  EXPECT_EQ(test::file_names(dir.path()), std::vector<std::string>{"gui_password"});

  // Setting it again replaces the old password; two hashes of one password differ (salt).
  save_gui_password("another password", path);
  EXPECT_FALSE(gui_password_matches(PASSWORD, path));
  EXPECT_TRUE(gui_password_matches("another password", path));
  const std::string second = test::read_file(path);
  save_gui_password("another password", path);
  EXPECT_NE(test::read_file(path), second);
}

// Logins remember the stamp of the hash they were checked against: every new hash has another.
TEST(GuiPasswordFile, EachHashHasAStampOfItsOwn) {
  TempDir dir("gui-password");
  const std::string path = dir.file("gui_password");
  EXPECT_EQ(gui_password_stamp(path), "");
  save_gui_password(PASSWORD, path);
  const std::string first = gui_password_stamp(path);
  EXPECT_EQ(first.size(), 32u);
  std::string matched = "unchanged";
  EXPECT_FALSE(gui_password_matches("wrong password", path, &matched));
  EXPECT_EQ(matched, "unchanged");
  EXPECT_TRUE(gui_password_matches(PASSWORD, path, &matched));
  EXPECT_EQ(matched, first);
  // The same password set again is a new hash, and so a new stamp.
  save_gui_password(PASSWORD, path);
  EXPECT_NE(gui_password_stamp(path), first);
  fs::remove(path);
  EXPECT_EQ(gui_password_stamp(path), "");
}

TEST(GuiPasswordFile, NeverFollowsASymbolicLink) {
  TempDir dir("gui-password");
  const std::string real = dir.file("elsewhere");
  save_gui_password(PASSWORD, real);
  const std::string before = test::read_file(real);
  const std::string link = dir.file("gui_password");
  fs::create_symlink(real, link);

  EXPECT_FALSE(gui_password_is_set(link));
  EXPECT_FALSE(gui_password_matches(PASSWORD, link));
  EXPECT_THROW(save_gui_password("a new password", link), std::runtime_error);
  EXPECT_EQ(test::read_file(real), before);
  EXPECT_TRUE(fs::is_symlink(link));
}

TEST(GuiPasswordFile, DamagedFilesMatchNothing) {
  TempDir dir("gui-password");
  const std::string path = dir.file("gui_password");
  for (const std::string& content : {std::string(), std::string("not a hash\n"), std::string(4096, '$')}) {
    test::write_file(path, content);
    EXPECT_FALSE(gui_password_matches(PASSWORD, path)) << content.size();
  }
}

TEST(GuiPasswordFile, RefusesUnusablePasswords) {
  struct Case {
    std::string password;
    bool usable;
  } cases[] = {
      {"", false},
      {"seven 7", false},
      {"eight 88", true},
      {"äöüßéèàç", true},  // eight characters in sixteen bytes
      {"line\nbreak here", false},
      {"tab\there too", false},
      {std::string(MAX_GUI_PASSWORD_BYTES + 1, 'x'), false},
  };
  TempDir dir("gui-password");
  for (const auto& c : cases) {
    EXPECT_EQ(gui_password_problem(c.password).empty(), c.usable) << c.password;
    if (!c.usable) {
      EXPECT_THROW(save_gui_password(c.password, dir.file("gui_password")), std::runtime_error);
    }
  }
  EXPECT_FALSE(gui_password_is_set(dir.file("gui_password")));
}

TEST(GuiPasswordFile, CommandReadsThePasswordFromStandardInput) {
  TempDir dir("gui-password");
  const std::string path = dir.file("gui_password");
  struct Case {
    std::string input;
    int status;
  } cases[] = {{"", 1}, {"\n", 1}, {"short\n", 1}, {PASSWORD + "\r\nignored second line\n", 0}};
  for (const auto& c : cases) {
    std::istringstream in(c.input);
    std::ostringstream out, err;
    EXPECT_EQ(set_gui_password_command(in, out, err, path), c.status) << c.input;
    EXPECT_EQ((out.str() + err.str()).find(PASSWORD), std::string::npos);
  }
  EXPECT_TRUE(gui_password_matches(PASSWORD, path));
}

TEST(Sessions, EndAfterIdleTimeOrAbsoluteLifetime) {
  SessionStore store({8, 12h, 7 * 24h});
  const auto t0 = LoginClock::time_point{} + 1000h;
  const std::string token = store.create(t0);
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(store.create(t0), token);

  EXPECT_FALSE(store.use(token.substr(0, 63) + (token.back() == '0' ? "1" : "0"), t0));
  EXPECT_FALSE(store.use("", t0));
  // Each use moves the idle end on, until the absolute lifetime ends the session.
  auto t = t0;
  for (int i = 0; i < 13; ++i) {
    t += 11h;
    EXPECT_TRUE(store.use(token, t)) << i;
  }
  t += 11h;  // 154 h after the login
  EXPECT_TRUE(store.use(token, t));
  EXPECT_FALSE(store.use(token, t0 + 7 * 24h));

  const std::string idle = store.create(t0);
  EXPECT_TRUE(store.use(idle, t0 + 12h - 1s));
  EXPECT_FALSE(store.use(idle, t0 + 24h - 1s + 1ms));
}

TEST(Sessions, AreBoundedAndRemovable) {
  SessionStore store({3, 12h, 7 * 24h});
  const auto t0 = LoginClock::time_point{} + 1000h;
  std::vector<std::string> tokens;
  for (int i = 0; i < 5; ++i) tokens.push_back(store.create(t0 + std::chrono::seconds(i)));
  EXPECT_EQ(store.size(), 3u);
  const auto now = t0 + 10s;
  EXPECT_FALSE(store.use(tokens[0], now));
  EXPECT_FALSE(store.use(tokens[1], now));
  EXPECT_TRUE(store.use(tokens[2], now));
  store.remove(tokens[2]);
  EXPECT_FALSE(store.use(tokens[2], now));
  EXPECT_TRUE(store.use(tokens[4], now));
  store.clear();
  EXPECT_FALSE(store.use(tokens[4], now));
}

// Each way a session ends is told to the listener (which closes the client's live-event
// connections); a session opened under another password than the current one has ended.
TEST(Sessions, EndWithTheirPasswordAndTellEveryEnd) {
  SessionStore store({3, 12h, 7 * 24h});
  std::vector<std::string> ended;
  store.set_end_listener([&](const std::string& id) { ended.push_back(id); });
  const auto t0 = LoginClock::time_point{} + 1000h;
  auto open = [&](const std::string& stamp) {
    const std::string token = store.create(t0, stamp);
    auto id = store.use(token, t0, stamp);
    EXPECT_TRUE(id);
    return std::make_pair(token, id.value_or(""));
  };

  const auto [a, id_a] = open("first");
  const auto [b, id_b] = open("first");
  EXPECT_NE(id_a, id_b);
  EXPECT_EQ(store.use(a, t0 + 1s, "first"), id_a);
  EXPECT_TRUE(ended.empty());

  store.remove(a);  // log out
  EXPECT_EQ(ended, std::vector<std::string>{id_a});
  store.sweep(t0 + 2s, "second");  // a new password, noticed without a request
  EXPECT_EQ(ended, (std::vector<std::string>{id_a, id_b}));
  EXPECT_FALSE(store.use(b, t0 + 2s, "first"));

  const auto [c, id_c] = open("second");
  EXPECT_FALSE(store.use(c, t0 + 3s, "third"));  // a new password, noticed at a request
  EXPECT_EQ(ended.back(), id_c);

  const auto [d, id_d] = open("third");
  store.sweep(t0 + 12h, "third");  // twelve hours unused
  EXPECT_EQ(ended.back(), id_d);

  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(open("third").second);
  EXPECT_EQ(ended.back(), ids[0]);  // room for a newer login
  store.clear();
  EXPECT_EQ(std::vector<std::string>(ended.end() - 3, ended.end()),
            (std::vector<std::string>{ids[1], ids[2], ids[3]}));
  EXPECT_EQ(ended.size(), 8u);
}

TEST(LoginFailures, DoubleTheWaitUpToAMinuteAndForgetOnSuccess) {
  LoginFailures table;
  const auto t0 = LoginClock::time_point{} + 1000h;
  // failures in a row -> seconds to wait right after the last one
  const std::pair<int, long long> cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 4}, {6, 32}, {7, 60}, {40, 60}};
  for (const auto& [failures, wait] : cases) {
    const std::string address = "192.0.2." + std::to_string(failures);
    for (int i = 0; i < failures; ++i) table.failed(address, t0);
    EXPECT_EQ(table.wait_seconds(address, t0), wait) << failures;
    if (wait > 0) {
      EXPECT_EQ(table.wait_seconds(address, t0 + std::chrono::seconds(wait) - 1ms), 1) << failures;
      EXPECT_EQ(table.wait_seconds(address, t0 + std::chrono::seconds(wait)), 0) << failures;
    }
  }
  // Only the address that failed waits; a success forgets it.
  EXPECT_EQ(table.wait_seconds("192.0.2.99", t0), 0);
  table.succeeded("192.0.2.3");
  EXPECT_EQ(table.wait_seconds("192.0.2.3", t0), 0);
  table.failed("192.0.2.3", t0);
  EXPECT_EQ(table.wait_seconds("192.0.2.3", t0), 1);
}

TEST(LoginFailures, TableIsBoundedAndForgetsOldFailures) {
  LoginFailures table({2, 60s, 3600s});
  const auto t0 = LoginClock::time_point{} + 1000h;
  for (int i = 0; i < 3; ++i) table.failed("a", t0);
  table.failed("b", t0 + 1s);
  table.failed("c", t0 + 2s);  // drops "a", whose last failure is the oldest
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(table.wait_seconds("a", t0 + 2s), 0);
  EXPECT_EQ(table.wait_seconds("b", t0 + 1s), 1);
  // An hour without failures forgets an address: "c" is gone, and "b" starts afresh.
  table.failed("b", t0 + 2h);
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(table.wait_seconds("b", t0 + 2h), 1);
}

TEST(LoginRequests, LoopbackAddressesAndCookies) {
  const std::pair<std::string, bool> addresses[] = {
      {"127.0.0.1", true},      {"127.255.0.9", true},   {"::1", true},         {"[::1]", true},
      {"::ffff:127.0.0.1", true}, {"128.0.0.1", false},  {"10.0.0.127", false}, {"::ffff:10.0.0.1", false},
      {"fe80::1", false},        {"", false},            {"localhost", false},  {"127.0.0.1.evil", false},
  };
  for (const auto& [address, loopback] : addresses) EXPECT_EQ(is_loopback_address(address), loopback) << address;

  HttpRequest r;
  r.headers = {{"Cookie", "a=1; halvora_session=abc ;halvora_session_x=no"}, {"cookie", "halvora_session=def"}};
  EXPECT_EQ(request_cookies(r, SESSION_COOKIE), (std::vector<std::string>{"abc", "def"}));
}

// The access check in front of every request, with the password file in a working directory of
// its own.
TEST(LoginRequests, RemoteClientsNeedAPasswordAndThenALogin) {
  TempDir dir("gui-login");
  test::WorkingDirectory cwd(dir.path());
  auto request = [](const std::string& method, const std::string& path, const std::string& address,
                    const std::string& accept = "*/*") {
    HttpRequest r;
    r.method = method;
    r.path = path;
    r.remote_address = address;
    r.headers = {{"Accept", accept}};
    return r;
  };
  const std::string html = "text/html,application/xhtml+xml,*/*;q=0.8";
  const std::string remote = "192.0.2.7";

  // No password: remote requests are refused, loopback ones pass.
  auto refused = check_gui_access(request("GET", "/login.html", remote, html));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_NE(refused->body.find("--set-gui-password"), std::string::npos);
  EXPECT_EQ(check_gui_access(request("GET", "/api/login_status", remote))->status, 403);
  EXPECT_FALSE(check_gui_access(request("POST", "/api/exit", "127.0.0.1")));

  save_gui_password(PASSWORD, GUI_PASSWORD_FILE);
  struct Case {
    std::string method, path, address, accept;
    std::optional<int> status;
  } cases[] = {
      {"GET", "/", remote, html, 302},
      {"GET", "/api/version", remote, "*/*", 401},
      {"GET", "/audio/x.mp3", remote, "*/*", 401},
      {"GET", "/socket.io/", remote, "*/*", 401},
      {"POST", "/api/exit", remote, html, 401},
      {"POST", "/api/logout", remote, "*/*", 401},
      {"GET", "/login.html", remote, html, std::nullopt},
      {"GET", "/css/style.css", remote, "*/*", std::nullopt},
      {"GET", "/js/login.js", remote, "*/*", std::nullopt},
      {"GET", "/favicon.ico", remote, "*/*", std::nullopt},
      {"POST", "/api/login", remote, "*/*", std::nullopt},
      {"GET", "/api/login_status", remote, "*/*", std::nullopt},
      {"GET", "/api/login", remote, "*/*", 401},
      {"POST", "/api/login_status", remote, "*/*", 401},
      {"POST", "/api/exit", "127.0.0.1", "*/*", std::nullopt},
      {"GET", "/", "::1", html, std::nullopt},
  };
  for (const auto& c : cases) {
    auto answer = check_gui_access(request(c.method, c.path, c.address, c.accept));
    EXPECT_EQ(answer ? std::optional<int>(answer->status) : std::nullopt, c.status) << c.method << " " << c.path;
  }

  // The redirect names the wanted page, encoded, so that nothing of it reaches the header raw.
  HttpRequest page = request("GET", "/showLog.html", remote, html);
  page.query = "name=a b&x=\r\nSet-Cookie: y";
  auto redirect = check_gui_access(page);
  ASSERT_TRUE(redirect);
  ASSERT_EQ(redirect->headers.size(), 1u);
  EXPECT_EQ(redirect->headers[0].first, "Location");
  EXPECT_EQ(redirect->headers[0].second,
            "/login.html?next=/showLog.html%3Fname%3Da%20b%26x%3D%0D%0ASet-Cookie%3A%20y");
}

}  // namespace
}  // namespace halvora::web
