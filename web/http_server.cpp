#include "web/http_server.hpp"

#include <algorithm>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <pthread.h>
#include <sys/resource.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>


#include "core/events.hpp"
#include "core/json_limits.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/settings.hpp"
#include "web/connection_table.hpp"
#include "web/gui_address.hpp"
#include "web/login.hpp"
#include "web/request_origin.hpp"

namespace halvora::web {

namespace fs = std::filesystem;

// ---- Routes ------------------------------------------------------------------------------

namespace {

std::mutex routes_mutex;
std::map<std::pair<std::string, std::string>, RouteHandler>& routes() {
  static std::map<std::pair<std::string, std::string>, RouteHandler> table;
  return table;
}

// Settings, tone files and Socket.IO payloads are far smaller; a larger body is refused unread.
constexpr std::size_t MAX_BODY = 4 * 1024 * 1024;


}  // namespace

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string url_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Calls fn(name, value) for each pair of a query string, both still encoded (value is nullopt
// for a pair without "="), until fn returns false.
template <class Fn>
void for_each_query_pair(std::string_view query, Fn fn) {
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view pair = query.substr(start, end - start);
    const std::size_t eq = pair.find('=');
    std::optional<std::string_view> value;
    if (eq != std::string_view::npos) value = pair.substr(eq + 1);
    if (!fn(pair.substr(0, eq), value)) return;
    start = end + 1;
  }
}

std::string HttpRequest::param(const std::string& name) const {
  std::string found;
  for_each_query_pair(query, [&](std::string_view key, std::optional<std::string_view> value) {
    if (url_decode(key, true) != name) return true;
    if (value) found = url_decode(*value, true);
    return false;
  });
  return found;
}

std::string HttpRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [](unsigned char a, unsigned char b) {
          return std::tolower(a) == std::tolower(b);
        })) {
      return value;
    }
  }
  return {};
}

void HttpRequest::require_json_content_type() const {
  std::string media = content_type.substr(0, content_type.find(';'));
  media.erase(0, media.find_first_not_of(" \t"));
  media.erase(media.find_last_not_of(" \t") + 1);
  std::transform(media.begin(), media.end(), media.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (media != "application/json") throw BadRequest("The request body is not declared as JSON");
}

nlohmann::json HttpRequest::json() const {
  require_json_content_type();
  auto parsed = parse_json_bounded(body);
  if (!parsed) throw BadRequest("The request body is not JSON, or nests too deep");
  return std::move(*parsed);
}

HttpResponse HttpResponse::json(const nlohmann::json& value, int status) {
  HttpResponse r;
  r.status = status;
  r.body = value.dump();
  return r;
}

void add_route(const std::string& method, const std::string& path, RouteHandler handler) {
  std::lock_guard<std::mutex> lock(routes_mutex);
  routes()[{method, path}] = std::move(handler);
}

RouteHandler find_route(const HttpRequest& request) {
  // HEAD is answered as GET is, without the body (the server leaves it out).
  const std::string method = request.method == "HEAD" ? "GET" : request.method;
  std::lock_guard<std::mutex> lock(routes_mutex);
  auto it = routes().find({method, request.path});
  if (it != routes().end()) return it->second;
  // A path ending in "<path:name>" takes every request path below its prefix; the longest
  // prefix wins.
  RouteHandler handler;
  std::size_t best = 0;
  for (const auto& [key, h] : routes()) {
    if (key.first != method) continue;
    std::size_t tail = key.second.find("<path:");
    if (tail == std::string::npos || tail < best) continue;
    if (request.path.size() > tail && request.path.compare(0, tail, key.second, 0, tail) == 0) {
      best = tail;
      handler = h;
    }
  }
  return handler;
}

HttpResponse run_route_handler(const RouteHandler& handler, const HttpRequest& request) {
  try {
    return handler(request);
  } catch (const BadRequest& e) {
    return HttpResponse::json({{"error", "Bad Request"}, {"message", e.what()}}, 400);
  } catch (const std::exception& e) {
    HLV_LOG_AT(web_app_logger(), spdlog::level::err, "Exception on {} [{}]: {}", request.path,
               request.method, e.what());
    if (dynamic_cast<const SettingsSaveError*>(&e)) {
      // The change was not applied: the page shows why.
      return HttpResponse::json({{"status", "error"}, {"error", "Internal Server Error"}, {"message", e.what()}},
                                500);
    }
    return HttpResponse::json({{"error", "Internal Server Error"}}, 500);
  }
}

HttpResponse dispatch_route(const HttpRequest& request, bool* found) {
  RouteHandler handler = find_route(request);
  if (found) *found = static_cast<bool>(handler);
  if (!handler) return HttpResponse::json({{"error", "Not Found"}}, 404);
  return run_route_handler(handler, request);
}

// ---- The server ----------------------------------------------------------------------------

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

const char* reason_phrase(int status) {
  const auto reason = http::obsolete_reason(static_cast<http::status>(status));
  return reason.empty() ? "Status" : reason.data();
}

std::string extension_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  const auto dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = path.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

std::string mime_type(const std::string& path) {
  static const std::map<std::string, std::string> types = {
      {"html", "text/html; charset=utf-8"}, {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"}, {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"}, {"json", "application/json"}, {"map", "application/json"},
      {"txt", "text/plain; charset=utf-8"}, {"log", "text/plain; charset=utf-8"},
      {"png", "image/png"}, {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"gif", "image/gif"},
      {"svg", "image/svg+xml"}, {"ico", "image/x-icon"}, {"woff", "font/woff"}, {"woff2", "font/woff2"},
      {"wav", "audio/x-wav"}, {"mp3", "audio/mpeg"}, {"ogg", "audio/ogg"}};
  auto it = types.find(extension_of(path));
  return it == types.end() ? "application/octet-stream" : it->second;
}

// The request target's path, percent-decoded and with "." and ".." segments resolved (so an
// encoded "../" can never climb out of a route or the GUI folder); nullopt for a path that holds
// a NUL byte or does not start with "/".
std::optional<std::string> normalised_path(std::string_view raw) {
  const std::string decoded = url_decode(raw, false);
  if (decoded.empty() || decoded[0] != '/' || decoded.find('\0') != std::string::npos) return std::nullopt;
  std::vector<std::string> segments;
  std::size_t start = 1;
  for (;;) {
    const std::size_t end = decoded.find('/', start);
    std::string segment = decoded.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (segment != ".") {
      segments.push_back(std::move(segment));
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::string path;
  for (const auto& s : segments) path += "/" + s;
  return path.empty() ? "/" : path;
}

// The query as logged: values of parameters named "key" (tone-file keys) are not written out.
std::string masked_query(const std::string& query) {
  std::string out;
  for_each_query_pair(query, [&](std::string_view key, std::optional<std::string_view> value) {
    if (!out.empty()) out += '&';
    out += key;
    if (value) {
      out += '=';
      out += url_decode(key, true) == "key" ? std::string_view("***") : *value;
    }
    return true;
  });
  return out;
}

bool is_loopback(const asio::ip::address& address) {
  if (address.is_loopback()) return true;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback();
  }
  return false;
}

// One HTTP byte range "bytes=first-last" (or "first-", or "-suffix") within a file of `size`.
bool parse_range(const std::string& header, std::uint64_t size, std::uint64_t& first, std::uint64_t& last) {
  static const std::string unit = "bytes=";
  if (header.compare(0, unit.size(), unit) != 0 || size == 0) return false;
  const std::string range = header.substr(unit.size());
  if (range.find(',') != std::string::npos) return false;
  const auto dash = range.find('-');
  if (dash == std::string::npos) return false;
  const std::string a = range.substr(0, dash), b = range.substr(dash + 1);
  auto number = [](const std::string& t, std::uint64_t& v) {
    if (t.empty() || t.size() > 18 || t.find_first_not_of("0123456789") != std::string::npos) return false;
    v = std::stoull(t);
    return true;
  };
  if (a.empty()) {
    std::uint64_t suffix = 0;
    if (!number(b, suffix) || suffix == 0) return false;
    first = suffix >= size ? 0 : size - suffix;
    last = size - 1;
    return true;
  }
  if (!number(a, first) || first >= size) return false;
  if (b.empty()) {
    last = size - 1;
  } else if (!number(b, last) || last < first) {
    return false;
  }
  last = std::min(last, size - 1);
  return true;
}

constexpr auto WRITE_TIMEOUT = std::chrono::seconds(60);
// A WebSocket being closed has this long to write what is still queued for it.
constexpr auto CLOSE_TIMEOUT = std::chrono::seconds(5);
// A client of another computer that is not logged in only ever needs to post its password.
constexpr std::size_t MAX_BODY_NOT_LOGGED_IN = 64 * 1024;

using ConnectionSlot = ConnectionTable::Slot;

// The shares of the connection table (see HttpServerOptions::max_connections).
ConnectionTable::Limits connection_shares(const HttpServerOptions& options) {
  const int total = std::max(options.max_connections, 10);
  ConnectionTable::Limits limits;
  if (!options.remote_access) {
    limits.local = total;
    return limits;
  }
  limits.local = total / 2;
  limits.logged_in = total * 3 / 10;
  limits.other = total - limits.local - limits.logged_in;
  limits.other_per_address = options.max_connections_per_address;
  return limits;
}

}  // namespace

struct HttpServer::Impl {
  HttpServerOptions options;
  std::shared_ptr<ConnectionTable> connections;
  std::atomic<int> queued_requests{0};
  std::unique_ptr<asio::io_context> ioc;
  std::unique_ptr<SocketIoServer> sockets;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> accept_pause;
  std::optional<asio::steady_timer> check_timer;
  std::unique_ptr<asio::thread_pool> handlers;
  std::vector<std::thread> io_threads;
  int port = 0;

  explicit Impl(const HttpServerOptions& o);
  ~Impl();
  void accept_next();
  void run_periodic_check();
};

namespace {

void log_request(const std::string& remote, const std::string& method, const std::string& path,
                 const std::string& query, int status) {
  if (!web_request_logger().should_log(spdlog::level::info)) return;
  HLV_LOG_AT(web_request_logger(), spdlog::level::info, "{} - \"{} {}{}{}\" {}", remote, method, path,
             query.empty() ? "" : "?", masked_query(query), status);
}

// One WebSocket of the Socket.IO endpoint. Frames queue here (bounded) and are written one at
// a time on the connection's strand; reading runs until the client or the session closes.
class WebSocketConnection : public std::enable_shared_from_this<WebSocketConnection> {
 public:
  WebSocketConnection(tcp::socket&& socket, HttpServer::Impl& server, ConnectionSlot slot, SocketClient client)
      : ws_(std::move(socket)), close_timer_(ws_.get_executor()), server_(server), slot_(std::move(slot)),
        client_(std::move(client)) {}

  void accept(http::request<http::string_body> request, std::string query) {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(server_.sockets->options().max_payload);
    ws_.async_accept(request, [self = shared_from_this(), query = std::move(query)](beast::error_code ec) {
      if (ec) return;
      self->open(query);
    });
  }

 private:
  void open(const std::string& query) {
    std::weak_ptr<WebSocketConnection> weak = weak_from_this();
    auto writer = [weak](const std::string& text) {
      auto self = weak.lock();
      return self && self->queue_frame(text);
    };
    auto closer = [weak] {
      if (auto self = weak.lock()) {
        asio::post(self->ws_.get_executor(), [self] { self->close(); });
      }
    };
    token_ = server_.sockets->websocket_open(query, writer, closer, client_);
    if (token_.empty()) return close();
    read_next();
  }

  bool queue_frame(const std::string& text) {
    bool start = false;
    {
      std::lock_guard<std::mutex> lock(frames_mutex_);
      if (gone_ || frames_.size() >= server_.sockets->options().max_queued_packets) return false;
      frames_.push_back(text);
      start = !writing_;
      writing_ = true;
    }
    if (start) asio::post(ws_.get_executor(), [self = shared_from_this()] { self->write_next(); });
    return true;
  }

  void write_next() {
    bool idle = false, close_now = false;
    {
      std::lock_guard<std::mutex> lock(frames_mutex_);
      if (frames_.empty() || gone_) {
        writing_ = false;
        idle = true;
        close_now = close_when_written_ && !gone_;
      } else {
        current_ = std::move(frames_.front());
        frames_.pop_front();
      }
    }
    if (close_now) return close();
    if (idle) return;
    ws_.text(true);
    ws_.async_write(asio::buffer(current_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->finish();
      self->write_next();
    });
  }

  void read_next() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->finish();
      std::string text = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      self->server_.sockets->websocket_message(self->token_, text);
      self->read_next();
    });
  }

  // Closes the WebSocket once the frames queued so far are written (the last may tell the client
  // why), or after CLOSE_TIMEOUT when the client does not take them.
  void close() {
    if (closing_) return;
    bool deferred = false;
    {
      std::lock_guard<std::mutex> lock(frames_mutex_);
      if (gone_) return;
      deferred = writing_;
      if (deferred) {
        if (close_when_written_) return;
        close_when_written_ = true;
      }
    }
    if (deferred) {
      close_timer_.expires_after(CLOSE_TIMEOUT);
      close_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
        if (!ec) self->finish();
      });
      return;
    }
    closing_ = true;
    ws_.async_close(websocket::close_code::normal, [self = shared_from_this()](beast::error_code) { self->finish(); });
  }

  // The connection is over: the session learns it once.
  void finish() {
    {
      std::lock_guard<std::mutex> lock(frames_mutex_);
      if (gone_) return;
      gone_ = true;
      frames_.clear();
    }
    if (!token_.empty()) server_.sockets->websocket_closed(token_);
    close_timer_.cancel();
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  websocket::stream<beast::tcp_stream> ws_;
  asio::steady_timer close_timer_;
  HttpServer::Impl& server_;
  ConnectionSlot slot_;
  SocketClient client_;
  beast::flat_buffer buffer_;
  std::string token_;
  std::mutex frames_mutex_;
  std::deque<std::string> frames_;
  bool writing_ = false;
  bool gone_ = false;
  bool close_when_written_ = false;
  bool closing_ = false;  // on the strand only
  std::string current_;
};

class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  HttpConnection(tcp::socket&& socket, HttpServer::Impl& server, ConnectionSlot slot, std::string remote, bool local)
      : stream_(std::move(socket)), server_(server), slot_(std::move(slot)), remote_(std::move(remote)),
        local_(local) {}

  void start() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      // While it only waits for a request, a newer connection may take its place.
      std::weak_ptr<HttpConnection> weak = self;
      self->slot_.on_displaced([weak] {
        if (auto conn = weak.lock()) asio::post(conn->stream_.get_executor(), [conn] { conn->close(); });
      });
      self->read_request();
    });
  }

 private:
  // The header first: a new connection, and every request of a client not logged in, has
  // header_timeout for it; a connection of this computer or of a logged-in client may idle
  // between requests for request_timeout.
  void read_request() {
    parser_.emplace();
    parser_->header_limit(32 * 1024);
    parser_->body_limit(MAX_BODY);  // a declared length is checked with the header
    slot_.set_waiting(true);
    const bool short_wait = first_request_ || slot_.kind() == ConnectionKind::other;
    stream_.expires_after(short_wait ? server_.options.header_timeout : server_.options.request_timeout);
    http::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->on_header(ec);
    });
  }

  // Whether a failed read still gets an answer: a malformed request does, a closed or timed-out
  // connection does not.
  bool answer_read_error(beast::error_code ec) {
    if (ec == http::error::body_limit) {
      keep_alive_ = false;
      answer_json(413, {{"error", "Request body too large"}});
      return true;
    }
    if (&ec.category() == &beast::error_code(http::error::bad_target).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      keep_alive_ = false;
      answer_json(400, {{"error", "Bad Request"}});
      return true;
    }
    return false;
  }

  void on_header(beast::error_code ec) {
    if (ec) {
      if (!answer_read_error(ec)) close();
      return;
    }
    first_request_ = false;
    const auto& req = parser_->get();
    head_ = req.method() == http::verb::head;
    version_ = req.version();
    request_ = HttpRequest{};
    request_.method = std::string(req.method_string());
    const std::string target(req.target());
    const auto question = target.find('?');
    request_.query = question == std::string::npos ? "" : target.substr(question + 1);
    const auto path = normalised_path(std::string_view(target).substr(0, question));
    request_.path = path ? *path : target.substr(0, question);
    request_.remote_address = remote_;
    for (const auto& field : req) request_.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    request_.content_type = std::string(req[http::field::content_type]);
    range_ = std::string(req[http::field::range]);
    login_.clear();
    refusal_ = admission(path.has_value());

    // The connection moves to the share of what its request shows: a client of another computer
    // with a login, or without. One that finds no room there is closed after this answer.
    const ConnectionKind kind = local_ ? ConnectionKind::local
                                : login_.empty() ? ConnectionKind::other
                                                 : ConnectionKind::logged_in;
    must_close_ = !slot_.move_to(kind);
    if (kind == ConnectionKind::other || refusal_) {
      parser_->body_limit(MAX_BODY_NOT_LOGGED_IN);  // chunks are checked as they come
      if (const auto length = parser_->content_length(); length && *length > MAX_BODY_NOT_LOGGED_IN) {
        answer_read_error(http::error::body_limit);  // 413, unread
        return;
      }
    }
    stream_.expires_after(server_.options.request_timeout);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->on_body(ec);
    });
  }

  // The answer sent instead of the request's own, from its header alone; nullopt when it may go on.
  std::optional<HttpResponse> admission(bool path_is_valid) {
    if (!path_is_valid) return HttpResponse::json({{"error", "Bad Request"}}, 400);
    const std::string host = request_.header("Host");
    if (!host_is_this_computer(host, server_.port, server_.options.remote_access)) {
      // A page of another site whose name was pointed at this computer names that site here.
      return HttpResponse::json({{"error", "This server answers only to its own address"}}, 403);
    }
    const std::string origin = request_.header("Origin");
    if ((!origin.empty() && !origin_matches_host(origin, host)) ||
        (is_socket_io() && marked_as_another_site(request_.header("Sec-Fetch-Site")))) {
      // The live events are only for the GUI's own pages; another page could not read them, but
      // it could open sessions without end.
      return HttpResponse::json({{"error", "Requests from other web pages are not accepted"}}, 403);
    }
    if (server_.options.access_check) {
      AccessDecision decision = server_.options.access_check(request_);
      login_ = std::move(decision.login);
      return std::move(decision.refusal);
    }
    return std::nullopt;
  }

  bool is_socket_io() const { return request_.path == "/socket.io/" || request_.path == "/socket.io"; }

  void on_body(beast::error_code ec) {
    if (ec) {
      if (!answer_read_error(ec)) close();
      return;
    }
    // Until the whole request is in, the connection only waits (and may give its place away).
    slot_.set_waiting(false);
    handle(parser_->release());
  }

  void handle(http::request<http::string_body> req) {
    keep_alive_ = req.keep_alive() && !must_close_;
    request_.body = std::move(req.body());
    if (refusal_) return send(std::move(*refusal_));
    if (is_socket_io()) {
      if (websocket::is_upgrade(req)) return upgrade(std::move(req));
      return socket_io();
    }
    RouteHandler handler = find_route(request_);
    if (handler) return run_in_pool(std::move(handler));
    if (request_.method == "GET" || request_.method == "HEAD") return serve_static();
    answer_json(405, {{"error", "Method Not Allowed"}});
  }

  void socket_io() {
    SocketIoServer& sockets = *server_.sockets;
    if (request_.method == "GET") {
      // The answer may come much later, from another thread: no time-out meanwhile.
      stream_.expires_never();
      sockets.handle_poll_get(
          request_.query,
          [self = shared_from_this()](PollAnswer answer) {
            asio::post(self->stream_.get_executor(), [self, answer = std::move(answer)] { self->send_poll(answer); });
          },
          SocketClient{remote_, login_});
      return;
    }
    if (request_.method == "POST") return send_poll(sockets.handle_poll_post(request_.query, request_.body));
    answer_json(400, {{"code", 2}, {"message", "Bad handshake method"}});
  }

  void send_poll(const PollAnswer& answer) {
    HttpResponse response;
    response.status = answer.status;
    response.content_type = answer.content_type;
    response.body = answer.body;
    send(std::move(response));
  }

  void upgrade(http::request<http::string_body> req) {
    log_request(remote_, request_.method, request_.path, request_.query, 101);
    slot_.on_displaced(nullptr);
    auto ws = std::make_shared<WebSocketConnection>(stream_.release_socket(), server_, std::move(slot_),
                                                    SocketClient{remote_, login_});
    ws->accept(std::move(req), request_.query);
  }

  void run_in_pool(RouteHandler handler) {
    if (server_.queued_requests.fetch_add(1) >= server_.options.max_queued_requests) {
      server_.queued_requests.fetch_sub(1);
      return answer_json(503, {{"error", "The server is busy; try again"}});
    }
    stream_.expires_never();
    asio::post(*server_.handlers, [self = shared_from_this(), handler = std::move(handler)] {
      self->server_.queued_requests.fetch_sub(1);
      HttpResponse response = run_route_handler(handler, self->request_);
      asio::post(self->stream_.get_executor(),
                 [self, response = std::move(response)]() mutable { self->send(std::move(response)); });
    });
  }

  void serve_static() {
    if (!server_.options.gui_dir.empty()) {
      std::error_code ec;
      fs::path root = fs::weakly_canonical(server_.options.gui_dir, ec);
      std::string relative = request_.path == "/" ? "index.html" : request_.path.substr(1);
      fs::path file = fs::weakly_canonical(root / relative, ec);
      auto [root_end, file_it] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
      bool inside = !ec && root_end == root.end() && file_it != file.end();
      if (inside && fs::is_regular_file(file, ec)) {
        HttpResponse response;
        response.file_path = file.string();
        response.body = nlohmann::json{{"error", "Not Found"}}.dump();
        return send(std::move(response));
      }
    }
    answer_json(404, {{"error", "Not Found"}});
  }

  void answer_json(int status, const nlohmann::json& body) { send(HttpResponse::json(body, status)); }

  template <class Body>
  void prepare(http::response<Body>& res, int status, const std::string& content_type,
               const std::vector<std::pair<std::string, std::string>>& headers) {
    res.result(static_cast<unsigned>(status));
    res.reason(reason_phrase(status));
    res.version(version_);
    res.set(http::field::content_type, content_type);
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    for (const auto& [name, value] : headers) res.insert(name, value);
    res.keep_alive(keep_alive_);
  }

  void send(HttpResponse response) {
    if (!response.file_path.empty()) return send_file(std::move(response));
    auto res = std::make_shared<http::response<http::string_body>>();
    prepare(*res, response.status, response.content_type, response.headers);
    res->body() = head_ ? std::string() : std::move(response.body);
    res->prepare_payload();
    if (head_) res->content_length(response.body.size());
    write(res, response.status);
  }

  void send_file(HttpResponse response) {
    http::file_body::value_type file;
    beast::error_code ec;
    file.open(response.file_path.c_str(), beast::file_mode::scan, ec);
    if (ec) {
      // Removed since the route found it: the route's own not-found answer.
      response.status = 404;
      response.file_path.clear();
      if (response.body.empty()) response.body = nlohmann::json{{"error", "Not Found"}}.dump();
      return send(std::move(response));
    }
    const std::string type = mime_type(response.file_path);
    response.headers.emplace_back("Accept-Ranges", "bytes");
    const std::uint64_t size = file.size();
    std::uint64_t first = 0, last = 0;
    if (!range_.empty() && parse_range(range_, size, first, last)) {
      // A slice (audio players seek with these): read into memory, at most the slice asked for.
      std::string slice(static_cast<std::size_t>(last - first + 1), '\0');
      file.file().seek(first, ec);
      std::size_t got = 0;
      while (!ec && got < slice.size()) {
        const std::size_t n = file.file().read(slice.data() + got, slice.size() - got, ec);
        if (n == 0) break;
        got += n;
      }
      slice.resize(got);
      response.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                         std::to_string(first + got - (got ? 1 : 0)) + "/" +
                                                         std::to_string(size));
      HttpResponse partial;
      partial.status = 206;
      partial.content_type = type;
      partial.headers = std::move(response.headers);
      partial.body = std::move(slice);
      return send(std::move(partial));
    }
    if (head_) {
      auto res = std::make_shared<http::response<http::empty_body>>();
      prepare(*res, 200, type, response.headers);
      res->content_length(size);
      return write(res, 200);
    }
    auto res = std::make_shared<http::response<http::file_body>>();
    prepare(*res, 200, type, response.headers);
    res->body() = std::move(file);
    res->prepare_payload();
    write(res, 200);
  }

  template <class Message>
  void write(std::shared_ptr<Message> res, int status) {
    log_request(remote_, request_.method, request_.path, request_.query, status);
    stream_.expires_after(WRITE_TIMEOUT);
    http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
      if (ec || !self->keep_alive_) return self->close();
      self->read_request();
    });
  }

  void close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.socket().close(ec);
  }

  beast::tcp_stream stream_;
  HttpServer::Impl& server_;
  ConnectionSlot slot_;
  std::string remote_;
  bool local_;  // from this computer
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  HttpRequest request_;
  std::optional<HttpResponse> refusal_;  // the answer the header earned instead of its own
  std::string login_;                    // the login the request came with
  std::string range_;
  bool first_request_ = true;
  bool must_close_ = false;  // no room for the connection in its share: closed after the answer
  bool keep_alive_ = true;
  bool head_ = false;
  unsigned version_ = 11;
};

}  // namespace

HttpServer::Impl::Impl(const HttpServerOptions& o)
    : options(o), ioc(std::make_unique<asio::io_context>(o.io_threads)),
      sockets(std::make_unique<SocketIoServer>(o.socket_io)) {
  connections = ConnectionTable::create(connection_shares(options));
  beast::error_code ec;
  const auto address = asio::ip::make_address(options.bind_address, ec);
  auto fail = [&](const std::string& what) {
    throw std::runtime_error("Could not start the web server on " + options.bind_address + ":" +
                             std::to_string(options.port) + ": " + what);
  };
  if (ec) fail(ec.message());
  acceptor.emplace(*ioc);
  const tcp::endpoint endpoint(address, static_cast<unsigned short>(options.port));
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) fail(ec.message());
  port = acceptor->local_endpoint().port();
  accept_pause.emplace(*ioc);
  check_timer.emplace(*ioc);
  handlers = std::make_unique<asio::thread_pool>(static_cast<std::size_t>(std::max(1, options.handler_threads)));
  accept_next();
  if (options.periodic_check) run_periodic_check();
  for (int i = 0; i < std::max(1, options.io_threads); ++i) {
    io_threads.emplace_back([this] {
      pthread_setname_np(pthread_self(), "HLV-Web");
      for (;;) {
        try {
          ioc->run();
          return;
        } catch (const std::exception& e) {
          HLV_LOG_AT(web_app_logger(), spdlog::level::err, "Error in the web server: {}", e.what());
        }
      }
    });
  }
}

HttpServer::Impl::~Impl() {
  ioc->stop();
  for (auto& t : io_threads) t.join();
  handlers->join();
  // Sessions end first: their waiting polls let go of their connections while the I/O context
  // still exists, then the context drops whatever it still holds.
  sockets.reset();
  acceptor.reset();
  accept_pause.reset();
  check_timer.reset();
  ioc.reset();
}

void HttpServer::Impl::run_periodic_check() {
  check_timer->expires_after(std::chrono::seconds(1));
  check_timer->async_wait([this](beast::error_code ec) {
    if (ec) return;
    try {
      options.periodic_check();
    } catch (const std::exception& e) {
      HLV_LOG_AT(web_app_logger(), spdlog::level::err, "Error in the web server: {}", e.what());
    }
    run_periodic_check();
  });
}

void HttpServer::Impl::accept_next() {
  acceptor->async_accept(asio::make_strand(*ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of file descriptors, for example: wait a little instead of spinning.
      accept_pause->expires_after(std::chrono::milliseconds(100));
      accept_pause->async_wait([this](beast::error_code wait_ec) {
        if (!wait_ec) accept_next();
      });
      return;
    }
    beast::error_code endpoint_ec;
    const auto remote = socket.remote_endpoint(endpoint_ec);
    if (!endpoint_ec) {
      const std::string address = remote.address().to_string();
      const bool local = is_loopback(remote.address());
      // Every connection from another computer starts as one not logged in: its first request
      // shows whether it is.
      if (auto slot = connections->take(local ? ConnectionKind::local : ConnectionKind::other, address)) {
        socket.set_option(tcp::no_delay(true), endpoint_ec);
        std::make_shared<HttpConnection>(std::move(socket), *this, std::move(slot), address, local)->start();
      }
    }
    accept_next();
  });
}

HttpServer::HttpServer(const HttpServerOptions& options) : impl_(std::make_unique<Impl>(options)) {}

HttpServer::~HttpServer() = default;

SocketIoServer& HttpServer::sockets() { return *impl_->sockets; }

int HttpServer::port() const { return impl_->port; }

// ---- The program's server ----------------------------------------------------------------

namespace {
std::atomic<HttpServer*> the_server{nullptr};

// Every connection is a file descriptor: allow as many as the system lets this process have.
int raise_open_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit wanted = limit;
    wanted.rlim_cur = std::min<rlim_t>(limit.rlim_max, 8192);
    if (setrlimit(RLIMIT_NOFILE, &wanted) == 0) limit = wanted;
  }
  return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
}
}  // namespace

HttpServer* gui_server() { return the_server.load(); }

void start_gui_server() {
  Settings settings = current_settings();
  HttpServerOptions options;
  options.remote_access = settings.allow_remote_access == 1;
  options.bind_address = options.remote_access ? "0.0.0.0" : "127.0.0.1";
  options.port = settings.gui_remote_access_port;
  options.gui_dir = (fs::path(executable_dir()) / "gui").string();
  // Clients on other computers log in first; when a login ends, so do its live-event sessions.
  options.access_check = gui_access;
  options.periodic_check = end_stale_logins;
  set_login_end_listener([](const std::string& login) {
    if (HttpServer* running = the_server.load()) running->sockets().end_login(login);
  });
  // Room for the detection side's files and sockets below the limit.
  options.max_connections = std::clamp(raise_open_file_limit() - 200, 64, options.max_connections);
  register_gui_routes();
  // The server lives as long as the process: it is never stopped on its own.
  auto* server = new HttpServer(options);
  the_server.store(server);
  set_event_sink([server](const std::string& name, const nlohmann::json& data) {
    // At debug level every event stays in the log too, as it was before the server started.
    if (program_logger().should_log(spdlog::level::debug)) HLV_DEBUG("Event {}: {}", name, data.dump());
    server->sockets().broadcast(name, data);
  });
  HLV_LOG_AT(web_app_logger(), spdlog::level::info, "Web GUI listening on http://{}:{}/", options.bind_address,
             options.port);
  log_gui_addresses(options.port, options.remote_access);
  std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace halvora::web
