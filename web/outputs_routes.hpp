// The Outputs page's routes: GET /api/outputs (outputs.cfg as the page's form, secrets as the
// placeholder) and POST /api/outputs (checked like the file itself, then written, mode 0600, and
// used at once; the placeholder keeps a stored secret).
#pragma once

namespace halvora::web {

void register_outputs_routes();

}  // namespace halvora::web
