/*
 * Sends GraphQL texts to the dispatch service as HTTPS POSTs and hands back decoded JSON, turning
 * each failure on the way into an empty result and a log line. Address and key live in two globals
 * under one mutex: choose_service_endpoint fills them from the deployment file, the environment
 * and the executable's name, and run_query copies them out for each request. Until an address is
 * set, queries fail without touching the network. The other functions format values for the query
 * texts and look into the replies.
 */
#include "corvane/service_client.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "core/https_post.hpp"
#include "core/housekeeping.hpp"
#include "core/ini.hpp"
#include "core/json_limits.hpp"
#include "core/logging.hpp"
#include "core/text_excerpt.hpp"

namespace halvora {

namespace {

constexpr long QUERY_TIMEOUT_SECONDS = 25;
// A reply larger than this is no answer this program asks for.
constexpr std::size_t MAX_REPLY_BYTES = 32 * 1024 * 1024;
constexpr const char* SERVICE_PATH = "/hlv";

// Guards address and key as a pair, so that a query cannot combine the address of one deployment
// with the key of another.
std::mutex endpoint_mutex;
std::string endpoint;    // under endpoint_mutex
std::string secret_key;  // under endpoint_mutex

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// When the link cannot be read, the fallback name does not end in "UAT", so the production server
// is chosen.
std::string executable_name() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("halvora") : exe.filename().string();
}

std::string with_service_path(std::string server) {
  while (!server.empty() && server.back() == '/') server.pop_back();
  return server.empty() ? server : server + SERVICE_PATH;
}

// Status and body of one POST; throws on a transport failure.
std::pair<long, std::string> post(const std::string& url, const std::string& key,
                                  const std::string& api_key, const std::string& body) {
  HttpsReply reply = https_post(
      url, {"Content-Type: application/json", "SecretKey: " + key, "Authorization: HLVApiKey " + api_key},
      QUERY_TIMEOUT_SECONDS, MAX_REPLY_BYTES, [&body](CURL* h) {
        // curl keeps only this pointer and does not copy the data, so `body` must live until the
        // transfer ends. The size is given separately, so curl need not look for a terminating
        // zero.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      });
  return {reply.status, std::move(reply.body)};
}

std::string utc_text(std::time_t seconds, const char* format) {
  // gmtime_r fills this local struct instead of a shared one, so several threads can format times
  // at once.
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[64];
  const std::size_t n = std::strftime(text, sizeof text, format, &parts);
  return std::string(text, n);
}

}  // namespace

ServiceDeployment service_deployment_of(const IniDocument& doc) {
  ServiceDeployment d;
  // Ties each key to the field it fills; a missing key leaves "". The check below reads unsigned
  // characters because UTF-8 bytes from 0x80 up would be negative as signed ones and count as
  // control characters.
  for (auto [key, value] : {std::pair{"production_server", &d.production_server},
                            std::pair{"test_server", &d.test_server}, std::pair{"secret_key", &d.secret_key}}) {
    *value = doc.get_or("Corvane", key, "");
    // Each value goes into an address or a header line: a line break would end it early.
    for (const unsigned char c : *value)
      if (c < 0x20 || c == 0x7f) throw IniValueError(std::string(key) + " must be one line without control characters");
  }
  return d;
}

ServiceDeployment read_service_deployment(const std::string& file) {
  ServiceDeployment d;
  std::error_code ec;
  if (std::filesystem::exists(file, ec)) {
    try {
      // The assignment happens only after the whole file has passed: one bad value leaves all
      // three fields empty, and the environment below can still fill them.
      d = service_deployment_of(IniDocument::load(file));
    } catch (const std::exception& e) {
      HLV_WARNING("Could not read {}: {}", file, e.what());
    }
  }
  for (auto [variable, value] : {std::pair{"HALVORA_CVN_PRODUCTION_SERVER", &d.production_server},
                                 std::pair{"HALVORA_CVN_TEST_SERVER", &d.test_server},
                                 std::pair{"HALVORA_CVN_SECRET_KEY", &d.secret_key}}) {
    // A variable set to "" counts as unset and cannot blank a value from the file.
    if (const std::string v = environment(variable); !v.empty()) *value = v;
  }
  return d;
}

bool uses_test_service(const std::string& program_file_name) {
  // Without a dot, find gives npos and the whole name is kept. "hlvUAT.bin" gives "hlvUAT" and
  // matches; "hlvUAT-2.bin" and "hlvuat.bin" do not.
  const std::string stem = program_file_name.substr(0, program_file_name.find('.'));
  return stem.size() >= 3 && stem.compare(stem.size() - 3, 3, "UAT") == 0;
}

void choose_service_endpoint() {
  const ServiceDeployment d = read_service_deployment();
  const bool test = uses_test_service(executable_name());
  const std::string chosen = with_service_path(test ? d.test_server : d.production_server);
  set_service_endpoint(chosen, d.secret_key);
  if (chosen.empty()) {
    HLV_DEBUG("No Corvane {} service in the deployment: the service is not used",
              test ? "test" : "production");
  } else {
    HLV_INFO("Corvane {} service: {}", test ? "test" : "production", chosen);
  }
}

std::string cvn_server() {
  std::lock_guard<std::mutex> lock(endpoint_mutex);
  return endpoint;
}

void set_service_endpoint(const std::string& url, const std::string& key) {
  std::lock_guard<std::mutex> lock(endpoint_mutex);
  endpoint = url;
  secret_key = key;
}

std::optional<nlohmann::json> run_query(const std::string& query, const std::string& api_key) {
  std::string url, key;
  {
    // The lock covers only the copying. Held during the POST, it could block cvn_server and
    // set_service_endpoint for the full timeout.
    std::lock_guard<std::mutex> lock(endpoint_mutex);
    url = endpoint;
    key = secret_key;
  }
  std::pair<long, std::string> answer;
  try {
    if (url.empty()) {
      throw std::runtime_error(
          "no Corvane service address: set it in corvane.cfg or HALVORA_CVN_PRODUCTION_SERVER");
    }
    // Building the body belongs inside the try too: dump throws when the query is not valid UTF-8.
    answer = post(url, key, api_key, nlohmann::json{{"query", query}}.dump());
  } catch (...) {
    HLV_EXCEPTION("Cvn API query failed");
    return std::nullopt;
  }
  const auto& [status, body] = answer;
  HLV_INFO("Cvn API response received (status={})", status);
  // GraphQL errors that arrive with status 200 pass as a normal reply; callers must look at its
  // "errors" member themselves.
  if (status != 200) {
    HLV_ERROR("Query failed to run by returning code of {}. {}", status, text_excerpt(query));
    return std::nullopt;
  }
  try {
    return parse_json_bounded_or_throw(body);
  } catch (...) {
    HLV_EXCEPTION("Cvn API response body was not valid JSON");
    HLV_INFO("Cvn API response body: {}", text_excerpt(body));
    return std::nullopt;
  }
}

std::string cvn_graphql_escape_string(const std::string& value) {
  std::string out;
  out.reserve(value.size() + 8);
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += ch;
        }
    }
  }
  return out;
}

std::string cvn_iso_create_date_utc() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // Seconds and fraction come from one clock reading, so they cannot disagree at a second's
  // boundary. A remainder of 7 ms is written ".007".
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  return utc_text(static_cast<std::time_t>(ms / 1000), "%Y-%m-%dT%H:%M:%S") +
         fmt::format(".{:03d}+00:00", static_cast<int>(ms % 1000));
}

std::string cvn_received_date(double unix_time) {
  return utc_text(static_cast<std::time_t>(unix_time), "%Y-%m-%dT%H:%M:%SZ");
}

const nlohmann::json* data_member(const nlohmann::json& reply, const std::string& name) {
  if (!reply.is_object()) return nullptr;
  const auto data = reply.find("data");
  if (data == reply.end() || !data->is_object()) return nullptr;
  const auto member = data->find(name);
  // The pointer leads into `reply` and is valid only as long as that lives. A member holding JSON
  // null still gives a non-null pointer, so callers test the value's type.
  return member == data->end() ? nullptr : &*member;
}

}  // namespace halvora
