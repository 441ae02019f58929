// Sending a diagnostic bundle to an open support ticket: the status route tells the page whether
// the feature is offered (a Corvane account key and an ingress address), the upload route packs
// the bundle and posts it to the support ingress with the ticket number.
#pragma once

#include <string>

#include "web/http_server.hpp"

namespace halvora::web {

inline constexpr long SUPPORT_UPLOAD_TIMEOUT_SECONDS = 180;
inline constexpr std::size_t SUPPORT_DETAIL_CHARACTERS = 2000;

// The ingress address, resolved at every use: the environment variable HLV_ZENDESK_COMMENT_URL,
// else the address built into this deployment (empty unless the build set one), else the option
// support_zendesk_ingress_url of Section1 read afresh from the settings file (trimmed).
std::string get_support_zendesk_ingress_url();

// The ticket number posted as "ticket_id", or the route's answer for a value that is not one.
struct TicketId {
  long long value = 0;
  std::string error;  // empty when value holds the ticket number
};
TicketId parse_ticket_id(const nlohmann::json& body);

// GET /api/support_upload_status: {"visible": true|false}.
HttpResponse support_upload_status(const HttpRequest& request);
// POST /api/support_upload: {"ticket_id": n}.
HttpResponse support_upload(const HttpRequest& request);

void register_support_routes();

}  // namespace halvora::web
