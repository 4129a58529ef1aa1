// The floor the lean benchmarks compare the program with: the least a WebKitGTK program does to
// show a page: one 1366 x 768 window with one web view loading a small HTML string. No custom
// scheme, no scripts of its own, no other windows. Given a URL, the view loads that page
// instead (the program's own pages served over loopback, with their scripts: the floor of an
// idle shown window).
//
//   floor_view [URL]      runs until killed (SIGTERM / SIGINT end it cleanly)
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>

namespace {

constexpr const char* kPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Floor</title></head>"
    "<body style=\"margin:0;font:16px sans-serif;background:#fff;color:#222\">"
    "<h1 style=\"color:#ff5f00;margin:24px\">Floor</h1>"
    "<p style=\"margin:24px\">One window, one web view, one small page.</p></body></html>";

gboolean on_quit_signal(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1366, 768);
  gtk_window_set_title(GTK_WINDOW(window), "Floor");
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  if (argc > 1) {
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  } else {
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, nullptr);
  }
  gtk_widget_show_all(window);
  g_unix_signal_add(SIGTERM, on_quit_signal, nullptr);
  g_unix_signal_add(SIGINT, on_quit_signal, nullptr);
  gtk_main();
  return 0;
}
