// The Outputs page's routes: GET /api/outputs (outputs.cfg as the page's form, secrets as the
// placeholder) and POST /api/outputs (checked like the file itself, then written, mode 0600, and
// used at once; the placeholder keeps a stored secret; more than MAX_WEBHOOKS webhooks are
// refused and nothing is saved).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "alerts/outputs_config.hpp"

namespace halvora::web {

void register_outputs_routes();

// The page's form of the settings, each stored secret shown as the placeholder.
nlohmann::json outputs_form(const OutputsConfig& config);
// A posted form as the text of outputs.cfg, a placeholder replaced by the secret in `stored`.
// Throws BadRequest for a form of the wrong shape and OutputsConfigError for a value that
// cannot be written (the text itself is checked by parse_outputs_config afterwards).
std::string outputs_file_text(const nlohmann::json& form, const OutputsConfig& stored);

}  // namespace halvora::web
