#include "web/http_server.hpp"

#include <algorithm>

#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <CivetServer.h>

#include "core/events.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/settings.hpp"
#include "web/login.hpp"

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

struct BodyTooLarge : std::runtime_error {
  BodyTooLarge() : std::runtime_error("Request body too large") {}
};

}  // namespace

std::string HttpRequest::param(const std::string& name) const {
  std::string value;
  CivetServer::getParam(query.c_str(), name.c_str(), value);
  return value;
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
  try {
    return nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception&) {
    throw BadRequest("The request body is not JSON");
  }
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

HttpResponse dispatch_route(const HttpRequest& request, bool* found) {
  RouteHandler handler;
  {
    std::lock_guard<std::mutex> lock(routes_mutex);
    auto it = routes().find({request.method, request.path});
    if (it != routes().end()) {
      handler = it->second;
    } else {
      // A path ending in "<path:name>" takes every request path below its prefix; the longest
      // prefix wins.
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
    }
  }
  if (found) *found = static_cast<bool>(handler);
  if (!handler) return HttpResponse::json({{"error", "Not Found"}}, 404);
  try {
    return handler(request);
  } catch (const BadRequest& e) {
    return HttpResponse::json({{"error", "Bad Request"}, {"message", e.what()}}, 400);
  } catch (const std::exception& e) {
    HLV_LOG_AT(web_app_logger(), spdlog::level::err, "Exception on {} [{}]: {}", request.path,
               request.method, e.what());
    return HttpResponse::json({{"error", "Internal Server Error"}}, 500);
  }
}

// ---- CivetWeb glue -----------------------------------------------------------------------

namespace {

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Content Too Large";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

void send_answer(mg_connection* conn, int status, const std::string& content_type, const std::string& body,
                 const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
  head += "Content-Type: " + content_type + "\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  head += "Cache-Control: no-store\r\n";
  for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
  head += "\r\n";
  mg_write(conn, head.data(), head.size());
  if (!body.empty()) mg_write(conn, body.data(), body.size());
}

std::string read_body(mg_connection* conn) {
  const long long declared = mg_get_request_info(conn)->content_length;
  if (declared > static_cast<long long>(MAX_BODY)) throw BodyTooLarge();
  std::string body;
  char buf[8192];
  for (;;) {
    int n = mg_read(conn, buf, sizeof buf);
    if (n <= 0) break;
    body.append(buf, static_cast<std::size_t>(n));
    if (body.size() > MAX_BODY) throw BodyTooLarge();
  }
  return body;
}

std::vector<std::pair<std::string, std::string>> cors_headers(mg_connection* conn) {
  const char* origin = mg_get_header(conn, "Origin");
  if (origin && *origin) {
    return {{"Access-Control-Allow-Origin", origin}, {"Access-Control-Allow-Credentials", "true"}, {"Vary", "Origin"}};
  }
  return {{"Access-Control-Allow-Origin", "*"}};
}

void log_request(const mg_request_info* ri, int status) {
  HLV_LOG_AT(web_request_logger(), spdlog::level::info, "{} - \"{} {}{}{}\" {}", ri->remote_addr,
             ri->request_method ? ri->request_method : "", ri->local_uri ? ri->local_uri : "",
             ri->query_string ? "?" : "", ri->query_string ? ri->query_string : "", status);
}

}  // namespace

struct HttpServer::Impl {
  HttpServerOptions options;
  SocketIoServer sockets;
  std::unique_ptr<CivetServer> civet;

  struct RequestHandler : CivetHandler {
    Impl* impl;
    explicit RequestHandler(Impl* i) : impl(i) {}
    bool handleGet(CivetServer*, mg_connection* conn) override { return impl->handle(conn, "GET"); }
    bool handleHead(CivetServer*, mg_connection* conn) override { return impl->handle(conn, "HEAD"); }
    bool handlePost(CivetServer*, mg_connection* conn) override { return impl->handle(conn, "POST"); }
    bool handlePut(CivetServer*, mg_connection* conn) override { return impl->handle(conn, "PUT"); }
    bool handleDelete(CivetServer*, mg_connection* conn) override { return impl->handle(conn, "DELETE"); }
    bool handleOptions(CivetServer*, mg_connection* conn) override { return impl->handle(conn, "OPTIONS"); }
  } request_handler{this};

  struct WebSocketHandler : CivetWebSocketHandler {
    Impl* impl;
    explicit WebSocketHandler(Impl* i) : impl(i) {}
    bool handleConnection(CivetServer*, const mg_connection* conn) override {
      const mg_request_info* ri = mg_get_request_info(conn);
      // Login for remote clients: the WebSocket handshake needs the same access as a request.
      HttpRequest request;
      request.method = "GET";
      request.path = ri && ri->local_uri ? ri->local_uri : "/socket.io/";
      request.remote_address = ri ? ri->remote_addr : "";
      for (int i = 0; ri && i < ri->num_headers; ++i) {
        request.headers.emplace_back(ri->http_headers[i].name ? ri->http_headers[i].name : "",
                                     ri->http_headers[i].value ? ri->http_headers[i].value : "");
      }
      if (check_gui_access(request)) return false;
      return ri && ri->query_string && query_param(ri->query_string, "EIO") == "4";
    }
    void handleReadyState(CivetServer*, mg_connection* conn) override {
      const mg_request_info* ri = mg_get_request_info(conn);
      std::string query = ri && ri->query_string ? ri->query_string : "";
      auto writer = [conn](const std::string& text) {
        return mg_websocket_write(conn, MG_WEBSOCKET_OPCODE_TEXT, text.data(), text.size()) > 0;
      };
      auto closer = [conn] { mg_websocket_write(conn, MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE, "", 0); };
      std::string token = impl->sockets.websocket_open(query, writer, closer);
      if (token.empty()) {
        closer();
        return;
      }
      mg_set_user_connection_data(conn, new std::string(token));
    }
    bool handleData(CivetServer*, mg_connection* conn, int bits, char* data, size_t len) override {
      int opcode = bits & 0x0f;
      if (opcode == MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE) return false;
      auto* token = static_cast<std::string*>(mg_get_user_connection_data(conn));
      if (!token) return false;
      if (opcode == MG_WEBSOCKET_OPCODE_TEXT || opcode == MG_WEBSOCKET_OPCODE_CONTINUATION) {
        impl->sockets.websocket_message(*token, std::string(data, len));
      }
      return true;
    }
    void handleClose(CivetServer*, const mg_connection* conn) override {
      auto* token = static_cast<std::string*>(mg_get_user_connection_data(conn));
      if (!token) return;
      impl->sockets.websocket_closed(*token);
      mg_set_user_connection_data(conn, nullptr);
      delete token;
    }
  } websocket_handler{this};

  explicit Impl(const HttpServerOptions& o) : options(o), sockets(o.socket_io) {}

  bool handle(mg_connection* conn, const char* method) {
    const mg_request_info* ri = mg_get_request_info(conn);
    HttpRequest request;
    request.method = method;
    request.path = ri->local_uri ? ri->local_uri : "/";
    request.query = ri->query_string ? ri->query_string : "";
    request.remote_address = ri->remote_addr;
    const char* content_type = mg_get_header(conn, "Content-Type");
    request.content_type = content_type ? content_type : "";
    for (int i = 0; i < ri->num_headers; ++i) {
      request.headers.emplace_back(ri->http_headers[i].name ? ri->http_headers[i].name : "",
                                   ri->http_headers[i].value ? ri->http_headers[i].value : "");
    }
    int status = 200;
    try {
      if (request.method == "POST" || request.method == "PUT") request.body = read_body(conn);
      // Login for remote clients: an answer here replaces the request's own.
      if (auto refusal = check_gui_access(request)) {
        send_answer(conn, refusal->status, refusal->content_type, refusal->body, refusal->headers);
        log_request(ri, refusal->status);
        return true;
      }
      if (request.path == "/socket.io/" || request.path == "/socket.io") {
        status = handle_socket_io(conn, request);
      } else {
        status = handle_route(conn, request);
      }
    } catch (const BodyTooLarge& e) {
      status = 413;
      send_answer(conn, status, "application/json", nlohmann::json{{"error", e.what()}}.dump());
    } catch (const std::exception& e) {
      HLV_LOG_AT(web_app_logger(), spdlog::level::err, "Error handling {} {}: {}", request.method,
                 request.path, e.what());
      status = 500;
      send_answer(conn, status, "application/json", nlohmann::json{{"error", "Internal Server Error"}}.dump());
    }
    log_request(ri, status);
    return true;
  }

  int handle_socket_io(mg_connection* conn, const HttpRequest& request) {
    auto headers = cors_headers(conn);
    if (request.method == "OPTIONS") {
      headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
      headers.emplace_back("Access-Control-Allow-Headers", "Content-Type");
      send_answer(conn, 204, "text/plain", "", headers);
      return 204;
    }
    PollAnswer answer;
    if (request.method == "GET") {
      answer = sockets.handle_poll_get(request.query);
    } else if (request.method == "POST") {
      answer = sockets.handle_poll_post(request.query, request.body);
    } else {
      answer = PollAnswer{400, "application/json", R"({"code":2,"message":"Bad handshake method"})"};
    }
    send_answer(conn, answer.status, answer.content_type, answer.body, headers);
    return answer.status;
  }

  int handle_route(mg_connection* conn, const HttpRequest& request) {
    if (request.method != "GET" && request.method != "HEAD" && !same_origin(conn)) {
      send_answer(conn, 403, "application/json",
                  nlohmann::json{{"error", "Requests from other web pages are not accepted"}}.dump());
      return 403;
    }
    bool found = false;
    HttpResponse response = dispatch_route(request, &found);
    if (found) {
      if (!response.file_path.empty()) {
        std::string extra;
        for (const auto& [name, value] : response.headers) extra += name + ": " + value + "\r\n";
        mg_send_mime_file2(conn, response.file_path.c_str(), nullptr, extra.empty() ? nullptr : extra.c_str());
        return 200;
      }
      send_answer(conn, response.status, response.content_type, response.body, response.headers);
      return response.status;
    }
    if (request.method == "GET" || request.method == "HEAD") return serve_static(conn, request.path);
    send_answer(conn, 405, "application/json", nlohmann::json{{"error", "Method Not Allowed"}}.dump());
    return 405;
  }

  // A browser names the page that sends a request in its Origin header; a request without one
  // (curl, scripts) or from a page of this server is accepted, one from any other page is not.
  static bool same_origin(mg_connection* conn) {
    const char* origin = mg_get_header(conn, "Origin");
    if (origin == nullptr) return true;
    const char* host = mg_get_header(conn, "Host");
    std::string o = origin;
    const auto scheme_end = o.find("://");
    if (scheme_end != std::string::npos) o = o.substr(scheme_end + 3);
    return host != nullptr && o == host;
  }

  int serve_static(mg_connection* conn, const std::string& path) {
    if (!options.gui_dir.empty()) {
      std::error_code ec;
      fs::path root = fs::weakly_canonical(options.gui_dir, ec);
      std::string relative = path == "/" ? "index.html" : path.substr(1);
      fs::path file = fs::weakly_canonical(root / relative, ec);
      auto [root_end, file_it] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
      bool inside = !ec && root_end == root.end() && file_it != file.end();
      if (inside && fs::is_regular_file(file, ec)) {
        mg_send_file(conn, file.c_str());
        return 200;
      }
    }
    mg_send_http_error(conn, 404, "%s", "Not Found");
    return 404;
  }
};

HttpServer::HttpServer(const HttpServerOptions& options) : impl_(std::make_unique<Impl>(options)) {
  auto websocket_timeout = options.socket_io.ping_interval + options.socket_io.ping_timeout + std::chrono::seconds(5);
  std::vector<std::string> civet_options = {
      "listening_ports", options.bind_address + ":" + std::to_string(options.port),
      "num_threads", std::to_string(options.num_threads),
      "websocket_timeout_ms", std::to_string(websocket_timeout.count()),
  };
  try {
    impl_->civet = std::make_unique<CivetServer>(civet_options);
  } catch (const CivetException& e) {
    throw std::runtime_error(std::string("Could not start the web server on ") + options.bind_address + ":" +
                             std::to_string(options.port) + ": " + e.what());
  }
  impl_->civet->addWebSocketHandler("/socket.io", impl_->websocket_handler);
  impl_->civet->addHandler("/", impl_->request_handler);
}

HttpServer::~HttpServer() {
  if (impl_->civet) impl_->civet->close();
}

SocketIoServer& HttpServer::sockets() { return impl_->sockets; }

int HttpServer::port() const {
  auto ports = impl_->civet->getListeningPorts();
  return ports.empty() ? impl_->options.port : ports.front();
}

// ---- The program's server ----------------------------------------------------------------

namespace {
std::atomic<HttpServer*> the_server{nullptr};
}

HttpServer* gui_server() { return the_server.load(); }

void start_gui_server() {
  Settings settings = current_settings();
  HttpServerOptions options;
  options.bind_address = settings.allow_remote_access == 1 ? "0.0.0.0" : "127.0.0.1";
  options.port = settings.gui_remote_access_port;
  options.gui_dir = (fs::path(executable_dir()) / "gui").string();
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
