// The web GUI's HTTP server: CivetWeb serving JSON routes, the static files of the `gui`
// folder and the Socket.IO endpoint "/socket.io/" on one port.
//
// Features register their routes with add_route (before or after the server starts); the
// server looks routes up by method and exact path.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "web/socket_io.hpp"

namespace halvora::web {

struct HttpRequest {
  std::string method;
  std::string path;   // decoded, without the query
  std::string query;  // raw query string, without '?'
  std::string body;
  std::string remote_address;
  // The Content-Type header. JSON bodies must say "application/json": a form or text/plain
  // post from another web page (which a browser sends without asking) is refused.
  std::string content_type = "application/json";
  // Every request header as sent (names as the client spelled them).
  std::vector<std::pair<std::string, std::string>> headers;

  // A decoded query parameter; empty when absent.
  std::string param(const std::string& name) const;
  // The value of a request header, names compared without regard to case; empty when absent.
  std::string header(const std::string& name) const;
  // The body parsed as JSON; throws BadRequest when it is not JSON or not declared as JSON.
  nlohmann::json json() const;
  // Throws BadRequest unless the Content-Type is application/json.
  void require_json_content_type() const;
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // When set, the file is sent instead of the body (content type from its extension, with
  // `headers` added, e.g. Content-Disposition); a file that is gone answers 404.
  std::string file_path;

  static HttpResponse json(const nlohmann::json& value, int status = 200);
};

// Thrown by handlers (and HttpRequest::json) for a request that is not what the route expects:
// the answer is the server's ordinary 400.
struct BadRequest : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using RouteHandler = std::function<HttpResponse(const HttpRequest&)>;

// Registers (or replaces) the handler of one method and exact path. A path ending in
// "<path:name>" (for example "/audio/<path:filename>") also takes every request path that
// begins with the text before "<"; the handler finds the rest in HttpRequest::path.
void add_route(const std::string& method, const std::string& path, RouteHandler handler);

// Runs the handler registered for the request; nullopt-like 404 answer when none. Exposed so
// that routes can be tested without a server.
HttpResponse dispatch_route(const HttpRequest& request, bool* found = nullptr);

struct HttpServerOptions {
  std::string bind_address = "127.0.0.1";
  int port = 8080;
  std::string gui_dir;  // static files; empty: none
  // Every open WebSocket and every waiting long-poll holds a worker for its lifetime: room for
  // many pages at once plus the requests beside them.
  int num_threads = 160;
  SocketIoOptions socket_io;
};

class HttpServer {
 public:
  // Starts listening; throws std::runtime_error when the port cannot be bound.
  explicit HttpServer(const HttpServerOptions& options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  SocketIoServer& sockets();
  int port() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The program's GUI server: bound per the settings, serving the `gui` folder beside the
// executable, with every event of the program broadcast to connected pages. Returns about
// 1 s after the server is listening. Throws when it cannot start.
void start_gui_server();

// The running GUI server (nullptr before start_gui_server).
HttpServer* gui_server();

// Registers the routes of the GUI server's own (version, level, exit, ...).
void register_basic_routes();

// Registers every route of the GUI server.
void register_gui_routes();

}  // namespace halvora::web
