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


#include "web/json_limits.hpp"
#include "core/events.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/settings.hpp"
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
  std::lock_guard<std::mutex> lock(routes_mutex);
  auto it = routes().find({request.method, request.path});
  if (it != routes().end()) return it->second;
  // A path ending in "<path:name>" takes every request path below its prefix; the longest
  // prefix wins.
  RouteHandler handler;
  std::size_t best = 0;
  for (const auto& [key, h] : routes()) {
    if (key.first != request.method) continue;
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

// Open connections, in all and per address; loopback clients count only in the total.
struct ConnectionLimits {
  std::mutex m;
  int total = 0;
  std::map<std::string, int> per_address;
  int max_total = 0;
  int max_per_address = 0;
};

// One counted connection; released when the connection ends.
class ConnectionSlot {
 public:
  ConnectionSlot() = default;
  ConnectionSlot(std::shared_ptr<ConnectionLimits> limits, std::string address, bool counted_per_address)
      : limits_(std::move(limits)), address_(std::move(address)), per_address_(counted_per_address) {}
  ConnectionSlot(ConnectionSlot&& other) noexcept { *this = std::move(other); }
  ConnectionSlot& operator=(ConnectionSlot&& other) noexcept {
    std::swap(limits_, other.limits_);
    std::swap(address_, other.address_);
    std::swap(per_address_, other.per_address_);
    return *this;
  }
  ~ConnectionSlot() {
    if (!limits_) return;
    std::lock_guard<std::mutex> lock(limits_->m);
    --limits_->total;
    if (per_address_ && --limits_->per_address[address_] <= 0) limits_->per_address.erase(address_);
  }

  static std::optional<ConnectionSlot> take(const std::shared_ptr<ConnectionLimits>& limits,
                                            const std::string& address, bool loopback) {
    std::lock_guard<std::mutex> lock(limits->m);
    if (limits->total >= limits->max_total) return std::nullopt;
    if (!loopback) {
      int& n = limits->per_address[address];
      if (n >= limits->max_per_address) return std::nullopt;
      ++n;
    }
    ++limits->total;
    return ConnectionSlot(limits, address, !loopback);
  }

 private:
  std::shared_ptr<ConnectionLimits> limits_;
  std::string address_;
  bool per_address_ = false;
};

constexpr auto WRITE_TIMEOUT = std::chrono::seconds(60);

}  // namespace

struct HttpServer::Impl {
  HttpServerOptions options;
  std::shared_ptr<ConnectionLimits> limits = std::make_shared<ConnectionLimits>();
  std::atomic<int> queued_requests{0};
  std::unique_ptr<asio::io_context> ioc;
  std::unique_ptr<SocketIoServer> sockets;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> accept_pause;
  std::unique_ptr<asio::thread_pool> handlers;
  std::vector<std::thread> io_threads;
  int port = 0;

  explicit Impl(const HttpServerOptions& o);
  ~Impl();
  void accept_next();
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
  WebSocketConnection(tcp::socket&& socket, HttpServer::Impl& server, ConnectionSlot slot)
      : ws_(std::move(socket)), server_(server), slot_(std::move(slot)) {}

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
    token_ = server_.sockets->websocket_open(query, writer, closer);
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
    {
      std::lock_guard<std::mutex> lock(frames_mutex_);
      if (frames_.empty() || gone_) {
        writing_ = false;
        return;
      }
      current_ = std::move(frames_.front());
      frames_.pop_front();
    }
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

  void close() {
    if (closing_) return;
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
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  websocket::stream<beast::tcp_stream> ws_;
  HttpServer::Impl& server_;
  ConnectionSlot slot_;
  beast::flat_buffer buffer_;
  std::string token_;
  std::mutex frames_mutex_;
  std::deque<std::string> frames_;
  bool writing_ = false;
  bool gone_ = false;
  bool closing_ = false;
  std::string current_;
};

class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  HttpConnection(tcp::socket&& socket, HttpServer::Impl& server, ConnectionSlot slot, std::string remote)
      : stream_(std::move(socket)), server_(server), slot_(std::move(slot)), remote_(std::move(remote)) {}

  void start() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read_request(); });
  }

 private:
  void read_request() {
    parser_.emplace();
    parser_->body_limit(MAX_BODY);
    parser_->header_limit(32 * 1024);
    stream_.expires_after(server_.options.request_timeout);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->on_read(ec);
    });
  }

  void on_read(beast::error_code ec) {
    if (ec == http::error::body_limit) {
      keep_alive_ = false;
      return answer_json(413, {{"error", "Request body too large"}});
    }
    if (ec && &ec.category() == &beast::error_code(http::error::bad_target).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      keep_alive_ = false;
      return answer_json(400, {{"error", "Bad Request"}});
    }
    if (ec) return close();
    handle(parser_->release());
  }

  void handle(http::request<http::string_body> req) {
    keep_alive_ = req.keep_alive();
    version_ = req.version();
    head_ = req.method() == http::verb::head;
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
    request_.body = std::move(req.body());
    range_ = std::string(req[http::field::range]);

    if (!path) return answer_json(400, {{"error", "Bad Request"}});
    const std::string host = request_.header("Host");
    if (!host_is_this_computer(host, server_.port, server_.options.remote_access)) {
      // A page of another site whose name was pointed at this computer names that site here.
      return answer_json(403, {{"error", "This server answers only to its own address"}});
    }
    const std::string origin = request_.header("Origin");
    if (!origin.empty() && !origin_matches_host(origin, host)) {
      return answer_json(403, {{"error", "Requests from other web pages are not accepted"}});
    }
    if (server_.options.access_check) {
      if (auto refusal = server_.options.access_check(request_)) return send(std::move(*refusal));
    }
    if (request_.path == "/socket.io/" || request_.path == "/socket.io") {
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
      sockets.handle_poll_get(request_.query, [self = shared_from_this()](PollAnswer answer) {
        asio::post(self->stream_.get_executor(), [self, answer = std::move(answer)] { self->send_poll(answer); });
      });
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
    auto ws = std::make_shared<WebSocketConnection>(stream_.release_socket(), server_, std::move(slot_));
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
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  HttpRequest request_;
  std::string range_;
  bool keep_alive_ = true;
  bool head_ = false;
  unsigned version_ = 11;
};

}  // namespace

HttpServer::Impl::Impl(const HttpServerOptions& o)
    : options(o), ioc(std::make_unique<asio::io_context>(o.io_threads)),
      sockets(std::make_unique<SocketIoServer>(o.socket_io)) {
  limits->max_total = options.max_connections;
  limits->max_per_address = options.max_connections_per_address;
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
  handlers = std::make_unique<asio::thread_pool>(static_cast<std::size_t>(std::max(1, options.handler_threads)));
  accept_next();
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
  ioc.reset();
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
      if (auto slot = ConnectionSlot::take(limits, address, is_loopback(remote.address()))) {
        socket.set_option(tcp::no_delay(true), endpoint_ec);
        std::make_shared<HttpConnection>(std::move(socket), *this, std::move(*slot), address)->start();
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
  // Clients on other computers log in first.
  options.access_check = check_gui_access;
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
  std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace halvora::web
