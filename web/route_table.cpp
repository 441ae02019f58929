// Every route of the GUI server, registered in one place.
#include "corvane/pager_group_sync.hpp"
#include "shell/tray_menu.hpp"
#include "web/audio_routes.hpp"
#include "web/config_routes.hpp"
#include "web/device_routes.hpp"
#include "web/http_server.hpp"
#include "web/level_routes.hpp"
#include "web/log_routes.hpp"
#include "web/login.hpp"
#include "web/mail_route.hpp"
#include "web/network_audio_routes.hpp"
#include "web/outputs_routes.hpp"
#include "web/status_routes.hpp"
#include "web/support_upload.hpp"

namespace halvora::web {

// Calls the registration function of each group of routes in turn; a new group becomes part of the
// GUI by a call added here. Only the config routes take options.
void register_gui_routes() {
  register_basic_routes();
  register_status_routes();
  register_log_routes();
  register_audio_routes();
  register_level_routes();
  // The two callbacks are filled in before the struct is moved into the call; it is not used
  // afterwards.
  ConfigRouteOptions config;
  config.update_tones = updatetones;
  config.update_icon_menu = update_icon_menu;
  register_config_routes(std::move(config));
  register_device_routes();
  register_network_audio_routes();
  register_login_routes();
  register_mail_route();
  register_support_routes();
  register_outputs_routes();
}

}  // namespace halvora::web
