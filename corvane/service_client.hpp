// The one client through which every request to the Corvane dispatch service goes: an HTTPS
// POST of one GraphQL document to the deployment's endpoint, verified against "cacert.pem", with
// the client identification and the account key in the headers.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/program_files.hpp"

namespace halvora {

class IniDocument;

// Where the service is and how this program identifies itself to it. Nothing of it is built
// into the program: it comes from the deployment file "corvane.cfg" in the working directory
// (section [Corvane], keys production_server, test_server, secret_key) and from the
// environment (HALVORA_CVN_PRODUCTION_SERVER, HALVORA_CVN_TEST_SERVER, HALVORA_CVN_SECRET_KEY),
// which wins over the file. A server is "https://host[:port]"; requests go to its path "/hlv".
struct ServiceDeployment {
  std::string production_server, test_server, secret_key;
};
ServiceDeployment read_service_deployment(const std::string& file = SERVICE_DEPLOYMENT_FILE);

// The deployment that a parsed "corvane.cfg" names (the environment not consulted). Throws
// IniValueError for a value holding a line break or another control character.
ServiceDeployment service_deployment_of(const IniDocument& document);

// True when the program's own file name, up to its first dot, ends in "UAT": such a program
// talks to the test service.
bool uses_test_service(const std::string& program_file_name);

// Chooses `cvn_server` once, at start-up, from the deployment and the running executable's file
// name, and logs which service is used.
void choose_service_endpoint();
// The endpoint chosen ("https://host/hlv"), empty when the deployment names none.
std::string cvn_server();
// Replaces the endpoint and client identification (tests).
void set_service_endpoint(const std::string& endpoint, const std::string& secret_key);

// Sends one GraphQL document; the decoded reply, or none on any failure (logged). The reply is
// decoded within the bounds of core/json_limits.hpp: deeper or larger replies count as failures.
std::optional<nlohmann::json> run_query(const std::string& query, const std::string& api_key);
// The member `name` of the reply's "data" object, or null when the reply, "data" or the member
// is missing or not an object.
const nlohmann::json* data_member(const nlohmann::json& reply, const std::string& name);

// A value made safe inside a double-quoted GraphQL string: backslashes doubled, then double
// quotes escaped; line breaks and other control characters written as escapes too, so that no
// value can end the string or the document early.
std::string cvn_graphql_escape_string(const std::string& value);

// Now in UTC as "2026-12-15T18:31:09.123+00:00" (milliseconds truncated).
std::string cvn_iso_create_date_utc();
// `unix_time` in UTC as "2026-12-15T18:31:09Z" (whole seconds, fraction dropped).
std::string cvn_received_date(double unix_time);

}  // namespace halvora
