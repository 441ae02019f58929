// The GUI's e-mail route: one e-mail sent through the station's mail settings, optionally with
// a recording of the audio folder attached.
#pragma once

#include "web/http_server.hpp"

namespace halvora::web {

// POST /api/mail: JSON "to", "subject", "body" and optional "attach" (a file name of the audio
// folder). Sends on the request's thread and answers {"status", "message"}; an address that is
// no mailbox (mailbox_fault) answers 400 naming it and its fault, and nothing is sent.
HttpResponse mail(const HttpRequest& request);

void register_mail_route();

}  // namespace halvora::web
