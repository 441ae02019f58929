#if HALVORA_HAVE_GTK
#include "shell/gtk_loop.hpp"

#include <gtk/gtk.h>
#include <pthread.h>

#include <stdexcept>
#include <thread>

#include "core/logging.hpp"

namespace halvora {

namespace {

struct WorkerStart {
  std::function<void()> body;
  const char* thread_name;
  std::thread* worker;
};

gboolean start_worker(gpointer data) {
  auto* start = static_cast<WorkerStart*>(data);
  *start->worker = std::thread([body = start->body, name = start->thread_name] {
    if (name) pthread_setname_np(pthread_self(), name);
    try {
      body();
    } catch (...) {
      HLV_EXCEPTION("Error in the detection loop");
    }
    schedule_gtk_quit();
  });
  return G_SOURCE_REMOVE;
}

}  // namespace

void open_gtk_display() {
  // GTK would otherwise switch the whole process to the user's locale, and with it the decimal
  // separator that settings files, JSON and log lines are written with.
  gtk_disable_setlocale();
  if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("GTK could not open the display");
}

void run_gtk_loop_beside(const std::function<void()>& body, const char* thread_name) {
  std::thread worker;
  WorkerStart start{body, thread_name, &worker};
  g_idle_add(start_worker, &start);
  gtk_main();
  if (worker.joinable()) worker.join();
}

void schedule_gtk_quit() {
  g_idle_add(
      [](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

}  // namespace halvora
#endif
