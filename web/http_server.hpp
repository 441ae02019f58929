// The web GUI's HTTP server: JSON routes, the static files of the `gui` folder and the
// Socket.IO endpoint "/socket.io/" on one port.
//
// Event-driven (Boost.Beast on Asio): two I/O threads serve every connection, so idle or slow
// clients cost memory, not threads. Route handlers, which may block (a tone reload, a settings
// save), run on a small fixed pool beside them. Waiting long-polls and open WebSockets hold
// no thread at all.
//
// Features register their routes with add_route (before or after the server starts); the
// server looks routes up by method and exact path.
#pragma once

#include <functional>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
  // `headers` added, e.g. Content-Disposition; single byte ranges are served). A file that is
  // gone by then answers 404 with `body` (the route's own not-found text) when one is set.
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

// The handler registered for the request's method and path; empty when none.
RouteHandler find_route(const HttpRequest& request);
// Runs a handler; BadRequest becomes the ordinary 400 answer, any other failure a logged 500.
HttpResponse run_route_handler(const RouteHandler& handler, const HttpRequest& request);
// Runs the handler registered for the request; a 404 answer when none. Exposed so that routes
// can be tested without a server.
HttpResponse dispatch_route(const HttpRequest& request, bool* found = nullptr);

// Percent-decoding of a URL part; with plus_is_space (query strings) "+" is a blank.
std::string url_decode(std::string_view text, bool plus_is_space);

// What the access check decides about a request, from its header alone.
struct AccessDecision {
  // Sent instead of the answer (for example a login page for a remote client without a session);
  // nullopt lets the request through.
  std::optional<HttpResponse> refusal;
  // The login a client of another computer came with ("" when none). Its connections then use
  // the room kept for logged-in clients, and its live-event sessions end with the login.
  std::string login;
};

// Decides, before anything else, whether a request may go on.
using AccessCheck = std::function<AccessDecision(const HttpRequest&)>;

struct HttpServerOptions {
  std::string bind_address = "127.0.0.1";
  int port = 8080;
  std::string gui_dir;  // static files; empty: none
  // Whether the server is reached from other computers: their host names and addresses are
  // then accepted in the Host header besides the loopback names.
  bool remote_access = false;
  int io_threads = 2;
  // Route handlers running at once; further requests wait in a queue of `max_queued_requests`.
  int handler_threads = 8;
  int max_queued_requests = 256;
  // Open connections at once. With remote access the table is shared out so that a flood from
  // the network can neither lock out this computer nor a logged-in operator: connections from
  // this computer have half of it, logged-in clients three tenths, and other clients (not logged
  // in) a fifth, at most `max_connections_per_address` from one address. A connection beyond
  // its share is closed as soon as it is accepted (one not logged in first takes the place of
  // the oldest such connection that only waits for a request). Without remote access the whole
  // table is this computer's.
  int max_connections = 1000;
  int max_connections_per_address = 8;
  // Time a new connection has to send the header of its first request; a client of another
  // computer that is not logged in has as long for every request, also between requests.
  std::chrono::milliseconds header_timeout{5000};
  // Time a client has to send a request's body after its header, and the time a connection of
  // this computer or of a logged-in client may stay idle between requests.
  std::chrono::milliseconds request_timeout{15000};
  AccessCheck access_check;
  // Run about once a second on the server's own threads (the login sessions' expiry).
  std::function<void()> periodic_check;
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
