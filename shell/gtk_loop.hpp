// GTK's main loop on the main thread with the detection loop on a thread beside it. Used by both
// tray kinds; exists only in builds with GTK.
#pragma once

#include <functional>

namespace halvora {

// Opens the display for GTK (without touching the process locale). Throws std::runtime_error
// when GTK cannot be initialised, e.g. without a display.
void open_gtk_display();

// Runs GTK's main loop on the calling thread. Once the loop runs, an idle callback starts a
// thread (named `thread_name` when given) that runs `body` and then schedules the loop's quit.
// Returns when the loop has quit and that thread has ended.
void run_gtk_loop_beside(const std::function<void()>& body, const char* thread_name);

// Schedules the quit of GTK's main loop on that loop; callable from any thread.
void schedule_gtk_quit();

}  // namespace halvora
