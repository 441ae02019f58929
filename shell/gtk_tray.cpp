/*
 * Shows a tray icon with an open and a quit entry, using AppIndicator on GTK's main loop while the
 * detection loop runs on a second thread. Setup happens on the calling thread before the loop
 * starts, and a failure there is thrown to the caller. Later label changes are queued to the GTK
 * loop, as the widgets belong to its thread. Builds without AppIndicator get a run function that
 * throws and label and quit functions that do nothing.
 */
#include "shell/gtk_tray.hpp"

#include <signal.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>

#include "core/detection_loop.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "shell/tray_menu.hpp"

#if HALVORA_HAVE_APPINDICATOR
#include <gtk/gtk.h>
#if HALVORA_AYATANA_APPINDICATOR
#include <libayatana-appindicator/app-indicator.h>
#else
#include <libappindicator/app-indicator.h>
#endif

#include "shell/gtk_loop.hpp"
#include "shell/open_gui.hpp"
#include "shell/tray_icon_install.hpp"
#endif

namespace halvora {

namespace fs = std::filesystem;

fs::path find_tray_png() {
  const fs::path relative = fs::path("resources") / "Halvora.png";
  std::error_code ec;
  // The folder of the executable comes first, so its picture wins over one in the working folder.
  for (const fs::path& base : {fs::path(executable_dir()), fs::current_path(ec)}) {
    // current_path gives an empty path on failure. Joined with the relative path, an empty base
    // would silently mean the working folder, so it is skipped.
    if (base.empty()) continue;
    if (fs::is_regular_file(base / relative, ec)) return base / relative;
  }
  throw std::runtime_error("Halvora tray PNG not found (resources/Halvora.png)");
}

#if HALVORA_HAVE_APPINDICATOR

namespace {

// The widgets later label updates need; touched on GTK's main thread only.
struct GtkTrayWidgets {
  AppIndicator* indicator = nullptr;
  GtkWidget* open_item = nullptr;
};
GtkTrayWidgets gtk_tray_widgets;

constexpr const char* STOCK_ICON_NAME = "system-help";

void open_action(GtkMenuItem*, gpointer) { tray_open_gui_browser(); }
// Quit only raises the shutdown request; it does not end GTK's loop from here.
void quit_action(GtkMenuItem*, gpointer) { shutdown_requested_set_true(); }

// Everything before GTK's main loop runs; throws when the tray cannot be shown.
void set_up_indicator() {
  // Must come first: the icon theme, menu and indicator calls below need an initialised GTK.
  open_gtk_display();
  set_tray_backend(TrayBackend::gtk);
  // Clears pointers left by an earlier setup, so that if this one fails a label update finds no
  // menu instead of old widgets.
  gtk_tray_widgets = {};

  const fs::path png = find_tray_png();
  const fs::path icons_dir = user_icons_dir();
  const bool installed = install_png_user_icons(png, LINUX_TRAY_THEME_ICON_NAME, icons_dir);
  if (!installed) HLV_WARNING("Tray icon not installed into {}; using the stock icon {}", icons_dir.string(), STOCK_ICON_NAME);

  if (GtkIconTheme* theme = gtk_icon_theme_get_default()) {
    // Prepending makes this folder the first one searched, ahead of an icon of the same name
    // elsewhere.
    gtk_icon_theme_prepend_search_path(theme, icons_dir.c_str());
    gtk_icon_theme_rescan_if_needed(theme);
  }

  // The process id keeps apart the indicators of several instances on one desktop; process 4711
  // gets "halvora-4711".
  const std::string id = "halvora-" + std::to_string(::getpid());
  AppIndicator* indicator =
      installed ? app_indicator_new_with_path(id.c_str(), LINUX_TRAY_THEME_ICON_NAME,
                                              APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icons_dir.c_str())
                : app_indicator_new(id.c_str(), STOCK_ICON_NAME, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!indicator) throw std::runtime_error("AppIndicator " + id + " could not be created");

  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  const std::string label = tray_menu_label();
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* open_item = gtk_menu_item_new_with_label(label.c_str());
  g_signal_connect(open_item, "activate", G_CALLBACK(open_action), nullptr);
  GtkWidget* quit_item = gtk_menu_item_new_with_label("Quit");
  g_signal_connect(quit_item, "activate", G_CALLBACK(quit_action), nullptr);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), open_item);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit_item);
  // GTK 3 menu items start out hidden; without this the menu would open empty.
  gtk_widget_show_all(menu);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_title(indicator, label.c_str());

  // Stored last, once indicator and menu are complete, so label updates find both pointers or
  // neither.
  gtk_tray_widgets = {indicator, open_item};
  HLV_INFO("GTK tray running: AppIndicator {} with the icon {}", id,
           installed ? LINUX_TRAY_THEME_ICON_NAME : STOCK_ICON_NAME);
}

}  // namespace

int run_linux_tray_gtk(const LoopDuties& duties) {
  // While GTK owns the main thread an interrupt ends the process at once.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  struct sigaction previous {};
  // The earlier handling is saved here so that a failed setup can put it back.
  sigaction(SIGINT, &default_action, &previous);
  try {
    set_up_indicator();
  } catch (...) {
    sigaction(SIGINT, &previous, nullptr);  // the next choice keeps the program's own handling
    throw;
  }
  // The duties can be captured by reference because this call returns only after the worker thread
  // has ended.
  run_gtk_loop_beside([&duties] { start(duties); }, "Halvora-main");
  // The detection loop ends the process itself: it failed (and was logged) to get here.
  return 1;
}

// Can be called from the detection thread: g_idle_add passes the work to GTK's loop. The text is
// copied to the heap because the caller's string may be gone when the callback runs.
void gtk_tray_set_label(const std::string& label) {
  g_idle_add(
      [](gpointer data) -> gboolean {
        // Takes ownership at once, so the copy is freed on the failure path too.
        std::unique_ptr<std::string> text(static_cast<std::string*>(data));
        // The callback is called from GLib's C code, which an exception must not unwind through.
        try {
          if (!gtk_tray_widgets.indicator || !gtk_tray_widgets.open_item)
            throw std::runtime_error("the GTK tray has no menu");
          gtk_menu_item_set_label(GTK_MENU_ITEM(gtk_tray_widgets.open_item), text->c_str());
          app_indicator_set_title(gtk_tray_widgets.indicator, text->c_str());
        } catch (...) {
          HLV_EXCEPTION("GTK tray menu update failed");
        }
        // Removes the callback after one run; otherwise it would be called again with freed text.
        return G_SOURCE_REMOVE;
      },
      new std::string(label));
}

void gtk_tray_quit() { schedule_gtk_quit(); }

#else  // a build without GTK 3 and AppIndicator

// Throwing, as a failed setup does in the other build, lets a caller treat both cases alike.
int run_linux_tray_gtk(const LoopDuties&) {
  throw std::runtime_error("this build has no GTK 3 with AppIndicator (built without their development files)");
}

void gtk_tray_set_label(const std::string&) {}

void gtk_tray_quit() {}

#endif

}  // namespace halvora
