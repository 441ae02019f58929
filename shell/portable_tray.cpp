/*
 * Shows a GTK status icon whose click and single menu item both open the GUI, while the detection
 * loop runs beside GTK's main loop. The icon and menu live in one file-wide struct that has no
 * lock. Other threads therefore never touch it directly: label changes and the stop are queued
 * with g_idle_add and carried out by the main loop. Without GTK 3, the same three functions exist
 * but starting the tray throws.
 */
#include "shell/portable_tray.hpp"

#include <stdexcept>

#include "core/detection_loop.hpp"
#include "core/logging.hpp"
#include "shell/tray_menu.hpp"

#if HALVORA_HAVE_GTK
// GtkStatusIcon is deprecated in GTK 3 but is the notification-area icon that GTK 3 has.
#define GDK_DISABLE_DEPRECATION_WARNINGS
#include <gtk/gtk.h>

#include <memory>

#include "shell/gtk_loop.hpp"
#include "shell/open_gui.hpp"
#endif

namespace halvora {

#if HALVORA_HAVE_GTK

namespace {

constexpr const char* PORTABLE_TRAY_IMAGE = "Halvora.ico";

// The icon and its menu; touched on GTK's main thread only.
struct PortableTray {
  GtkStatusIcon* icon = nullptr;
  GtkWidget* menu = nullptr;
};
PortableTray portable_tray;

void open_action(GtkWidget*, gpointer) { tray_open_gui_browser(); }

void show_menu(GtkStatusIcon* icon, guint button, guint activate_time, gpointer) {
  if (portable_tray.menu)
    gtk_menu_popup(GTK_MENU(portable_tray.menu), nullptr, nullptr, gtk_status_icon_position_menu, icon,
                   button, activate_time);
}

// The one item: the label, opening the GUI; a click on the icon runs it too.
void set_menu_and_title(const std::string& label) {
  // The old menu is destroyed first, as it would otherwise leak at each label change. On the first
  // call there is none yet.
  if (portable_tray.menu) gtk_widget_destroy(portable_tray.menu);
  portable_tray.menu = gtk_menu_new();
  GtkWidget* item = gtk_menu_item_new_with_label(label.c_str());
  g_signal_connect(item, "activate", G_CALLBACK(open_action), nullptr);
  gtk_menu_shell_append(GTK_MENU_SHELL(portable_tray.menu), item);
  gtk_widget_show_all(portable_tray.menu);
  gtk_status_icon_set_title(portable_tray.icon, label.c_str());
  gtk_status_icon_set_tooltip_text(portable_tray.icon, label.c_str());
}

void load_image(GtkStatusIcon* icon) {
  try {
    GError* error = nullptr;
    GdkPixbuf* image = gdk_pixbuf_new_from_file(PORTABLE_TRAY_IMAGE, &error);
    if (!image) {
      // The message is copied because g_error_free releases the text it points to.
      const std::string reason = error ? error->message : "unknown error";
      if (error) g_error_free(error);
      throw std::runtime_error(reason);
    }
    gtk_status_icon_set_from_pixbuf(icon, image);
    // The status icon holds its own reference to the image, so the one from loading is given up
    // here.
    g_object_unref(image);
  } catch (const std::exception&) {
    // A missing or broken image is only logged: the tray still starts, with its menu and title but
    // without this picture.
    HLV_EXCEPTION(std::string("Could not load the tray image ") + PORTABLE_TRAY_IMAGE);
  }
}

}  // namespace

int run_portable_tray(const LoopDuties& duties) {
  // Set before anything can throw, so after a failed set-up the backend still reads portable until
  // the caller sets another.
  set_tray_backend(TrayBackend::portable);
  open_gtk_display();
  portable_tray.icon = gtk_status_icon_new();
  gtk_status_icon_set_name(portable_tray.icon, "mon");
  g_signal_connect(portable_tray.icon, "activate", G_CALLBACK(+[](GtkStatusIcon*, gpointer) {
                     tray_open_gui_browser();
                   }),
                   nullptr);
  g_signal_connect(portable_tray.icon, "popup-menu", G_CALLBACK(show_menu), nullptr);
  load_image(portable_tray.icon);
  // Needs the icon created above, since it sets the title and tooltip on it as well as building
  // the menu.
  set_menu_and_title(tray_menu_label());
  gtk_status_icon_set_visible(portable_tray.icon, TRUE);
  HLV_INFO("Portable tray running: status icon mon");
  // Blocks in GTK's main loop. The lambda holds duties by reference, so the caller's object must
  // outlive the detection loop.
  run_gtk_loop_beside([&duties] { start(duties); }, nullptr);
  // The detection loop ends the process itself: it failed (and was logged) to get here.
  return 1;
}

void portable_tray_set_label(const std::string& label) {
  g_idle_add(
      [](gpointer data) -> gboolean {
        // Takes ownership of the string allocated below, which is freed when this callback
        // returns.
        std::unique_ptr<std::string> text(static_cast<std::string*>(data));
        // The icon is still null if a label arrives before set-up has created it; the text is then
        // dropped.
        if (portable_tray.icon) set_menu_and_title(*text);
        return G_SOURCE_REMOVE;
      },
      new std::string(label));
}

void portable_tray_stop() {
  g_idle_add(
      [](gpointer) -> gboolean {
        if (portable_tray.icon) gtk_status_icon_set_visible(portable_tray.icon, FALSE);
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

#else  // a build without GTK 3

int run_portable_tray(const LoopDuties&) {
  set_tray_backend(TrayBackend::portable);
  throw std::runtime_error("this build has no GTK 3 (built without its development files)");
}

void portable_tray_set_label(const std::string&) {}

void portable_tray_stop() {}

#endif

}  // namespace halvora
