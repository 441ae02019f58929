// Halvora: an unattended paging-tone decoder.
#include "core/live_detection.hpp"
#include "core/loop_duties.hpp"
#include "core/startup.hpp"
#include "web/http_server.hpp"

int main(int argc, char** argv) {
  // Duties of subsystems that are not part of this build yet stay empty; the loop skips them.
  halvora::LoopDuties duties;
  halvora::add_detection_duties(duties);
  duties.start_web_server = halvora::web::start_gui_server;
  return halvora::run_halvora(argc, argv, duties);
}
