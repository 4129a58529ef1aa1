// What only real windows under a window manager (openbox on Xvfb, from scripts/test) show: a
// window that must not take the focus stays out of it when shown, the program's own dialogs
// taking the focus do not count as the window losing it, and a transparent window without a
// compositor keeps an opaque visual and tells its page so; a window of fixed size
// follows its size changes.
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>

#include "contract.h"
#include "testing/eventually.h"

// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xutil.h>
#include <gdk/gdkx.h>

namespace contract_test {
namespace {

using namespace std::chrono_literals;

// The window manager applies some requests a little later than asked.
template <class F>
bool eventually(F probe) {
  return pellix_test::eventually(probe, 15s);
}

// On the UI thread: the shell's windows (it marks its toplevels "shell-window") that are
// mapped now.
std::vector<GtkWindow*> mapped_shell_windows() {
  std::vector<GtkWindow*> found;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l != nullptr; l = l->next) {
    auto* window = GTK_WINDOW(l->data);
    if (g_object_get_data(G_OBJECT(window), "shell-window") != nullptr &&
        gtk_widget_get_mapped(GTK_WIDGET(window)))
      found.push_back(window);
  }
  g_list_free(toplevels);
  return found;
}

// On the UI thread: the window manager has taken `window` in (it sets WM_STATE on the windows
// it manages), so it has also made its focus decision for it.
bool managed(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk == nullptr || !GDK_IS_X11_WINDOW(gdk)) return false;
  Display* display = GDK_WINDOW_XDISPLAY(gdk);
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  const int status =
      XGetWindowProperty(display, GDK_WINDOW_XID(gdk), XInternAtom(display, "WM_STATE", False), 0,
                         2, False, AnyPropertyType, &type, &format, &items, &after, &data);
  if (data != nullptr) XFree(data);
  return status == Success && type != 0 && items > 0;
}

class GtkWindows : public ShellContract {};

TEST_P(GtkWindows, OverlayAndOwnDialogsLeaveTheFocusOfMainAlone) {
  context_.windows[1].focus = false;  // the overlay
  std::vector<std::string> focus;     // touched on the UI thread only
  builder_.on_window_event([&](const shell::Window& window, shell::WindowEvent& event) {
    if (event.kind == shell::WindowEvent::Kind::focused) {
      focus.push_back(window.label() + (event.focused ? "+" : "-"));
    }
  });
  run([&](const shell::AppHandle& app, PageDriver&) {
    auto seen = [&] { return app.run_on_ui([&] { return focus; }).value(); };
    auto lost = [&](const std::string& label) {
      auto f = seen();
      return std::find(f.begin(), f.end(), label + "-") != f.end();
    };
    auto main = *app.window("main");
    auto overlay = *app.window("overlay");
    ASSERT_TRUE(eventually([&] { return main.is_focused().value(); }))
        << "main never got the focus";
    // Main's own toplevel, the active one now.
    GtkWindow* main_window = app.run_on_ui([] {
                                  for (GtkWindow* w : mapped_shell_windows())
                                    if (gtk_window_is_active(w)) return w;
                                  return static_cast<GtkWindow*>(nullptr);
                                })
                                 .value();
    ASSERT_NE(main_window, nullptr);
    auto main_active = [&] {
      return app.run_on_ui([&] { return gtk_window_is_active(main_window) != 0; }).value();
    };

    // No compositor here: the transparent overlay has no alpha visual.
    const bool composited =
        app.run_on_ui([] { return gdk_screen_is_composited(gdk_screen_get_default()) != 0; })
            .value();
    if (!composited) {
      EXPECT_FALSE(overlay.flags().value().transparent);
    }

    // Shown without taking the focus.
    ASSERT_TRUE(overlay.show().ok());
    ASSERT_TRUE(eventually([&] { return overlay.is_visible().value(); }));
    ASSERT_TRUE(eventually([&] {
      return app
          .run_on_ui([] {
            auto windows = mapped_shell_windows();
            return windows.size() >= 2 && std::all_of(windows.begin(), windows.end(), managed);
          })
          .value();
    })) << "the window manager never took the overlay in";
    EXPECT_TRUE(main_active());
    EXPECT_TRUE(main.is_focused().value());
    EXPECT_FALSE(overlay.is_focused().value());
    EXPECT_FALSE(lost("main")) << "showing the overlay took the focus from main";
    ASSERT_TRUE(overlay.hide().ok());

    // Our own dialog takes the focus and gives it back: "main" counts as focused throughout.
    GtkWidget* dialog = app.run_on_ui([] {
                             GtkWidget* parent = nullptr;
                             GList* toplevels = gtk_window_list_toplevels();
                             for (GList* l = toplevels; l != nullptr; l = l->next) {
                               if (gtk_window_is_active(GTK_WINDOW(l->data)))
                                 parent = GTK_WIDGET(l->data);
                             }
                             g_list_free(toplevels);
                             GtkWidget* box = gtk_message_dialog_new(
                                 parent ? GTK_WINDOW(parent) : nullptr, GTK_DIALOG_MODAL,
                                 GTK_MESSAGE_QUESTION, GTK_BUTTONS_OK_CANCEL, "Quit?");
                             gtk_widget_show(box);
                             return box;
                           })
                            .value();
    ASSERT_TRUE(eventually([&] {
      return app.run_on_ui([&] { return gtk_window_is_active(GTK_WINDOW(dialog)) != 0; }).value();
    })) << "the dialog never got the focus";
    // Main's loss is judged a moment later: it then either follows the dialog (watching its
    // focus) or reports the loss.
    auto follows_dialog = [&] {
      return app
          .run_on_ui([&] {
            gpointer shell_window = g_object_get_data(G_OBJECT(main_window), "shell-window");
            return g_signal_handler_find(dialog, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                         shell_window) != 0;
          })
          .value();
    };
    ASSERT_TRUE(eventually([&] { return follows_dialog() || lost("main"); }))
        << "main's focus was never judged";
    EXPECT_TRUE(main.is_focused().value());
    ASSERT_TRUE(app.run_on_ui([&] { gtk_widget_destroy(dialog); }).ok());
    ASSERT_TRUE(eventually(main_active)) << "the focus never came back to main";
    EXPECT_TRUE(main.is_focused().value());
    EXPECT_FALSE(lost("main")) << "the dialog flapped main's focus";

    // A shell window taking the focus is a real loss.
    auto panel = *app.window("ask-example-panel");
    ASSERT_TRUE(panel.show().ok());
    ASSERT_TRUE(panel.set_focus().ok());
    EXPECT_TRUE(eventually([&] { return lost("main") && !main.is_focused().value(); }));
    // The window manager handled the panel's request after the overlay's showing: had the
    // overlay taken the focus then, it would be in the record by now.
    auto f = seen();
    EXPECT_EQ(std::find(f.begin(), f.end(), "overlay+"), f.end()) << "the overlay took the focus";
  });
}

// A window configured transparent that the screen shows opaque (no compositor, as under
// scripts/test) tells its page so on the root element; a see-through window
// (run with xcompmgr on the display) and an opaque window's page carry no such attribute.
TEST_P(GtkWindows, TransparentWindowWithoutAlphaMarksItsPageOpaque) {
  run([&](const shell::AppHandle& app, PageDriver& pages) {
    const bool composited =
        app.run_on_ui([] { return gdk_screen_is_composited(gdk_screen_get_default()) != 0; })
            .value();
    RecordProperty("composited", composited ? "yes" : "no");
    const std::string probe = "document.documentElement.hasAttribute('data-demo-opaque-window')";
    for (const char* label : {"main", "overlay", "notification", "ask-example-panel"}) {
      ASSERT_TRUE(pages.wait_ready(label)) << label;
      const bool transparent = std::string(label) != "main";
      EXPECT_EQ(pages.page_value(label, probe), transparent && !composited) << label;
      EXPECT_EQ(app.window(label)->flags().value().transparent, transparent && composited) << label;
    }
  });
}

// A window of fixed size whose page fills it follows set_size both ways: the page's size does
// not hold it at the size it was made with.
TEST_P(GtkWindows, FixedSizeWindowShrinksAndGrowsUnderItsPage) {
  run([&](const shell::AppHandle& app, PageDriver& pages) {
    auto window = *app.window("notification");
    EXPECT_FALSE(window.flags().value().resizable);
    ASSERT_TRUE(window.show().ok());
    ASSERT_TRUE(eventually([&] { return window.is_visible().value(); }));
    ASSERT_TRUE(window
                    .eval("document.documentElement.style.cssText = 'width:100vw;height:100vh';"
                          "document.body.style.cssText = 'margin:0;width:100vw;height:100vh';")
                    .ok());
    auto size_is = [&](std::uint32_t w, std::uint32_t h) {
      const double scale = window.scale_factor().value();
      auto size = window.inner_size().value();
      return size.width == static_cast<std::uint32_t>(w * scale) &&
             size.height == static_cast<std::uint32_t>(h * scale);
    };
    ASSERT_TRUE(eventually([&] { return size_is(470, 90); }));
    // The page lays out at that size: two frames painted after it.
    ASSERT_EQ(pages.page_value("notification",
                               "new Promise(r => requestAnimationFrame(() => "
                               "requestAnimationFrame(() => r(true))))"),
              true);
    ASSERT_TRUE(window.set_size(shell::LogicalSize{56, 56}).ok());
    EXPECT_TRUE(eventually([&] { return size_is(56, 56); })) << window.inner_size().value().width;
    ASSERT_TRUE(window.set_size(shell::LogicalSize{400, 600}).ok());
    EXPECT_TRUE(eventually([&] { return size_is(400, 600); })) << window.inner_size().value().width;
    EXPECT_FALSE(window.flags().value().resizable);
    ASSERT_TRUE(window.hide().ok());
  });
}

// Docks and menus match windows to the launcher entry by their class: every window's WM_CLASS
// name and class are the package identifier, the entry's name.
TEST_P(GtkWindows, WindowClassIsThePackageIdentifier) {
  run([&](const shell::AppHandle& app, PageDriver&) {
    auto main = *app.window("main");
    ASSERT_TRUE(eventually([&] { return main.is_visible().value(); }));
    auto classes =
        app.run_on_ui([] {
             std::vector<std::string> found;
             GList* toplevels = gtk_window_list_toplevels();
             for (GList* l = toplevels; l != nullptr; l = l->next) {
               GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(l->data));
               if (window == nullptr || !GDK_IS_X11_WINDOW(window)) continue;
               XClassHint hint{};
               if (XGetClassHint(GDK_WINDOW_XDISPLAY(window), GDK_WINDOW_XID(window), &hint) == 0)
                 continue;
               found.push_back(std::string(hint.res_name ? hint.res_name : "") + "/" +
                               (hint.res_class ? hint.res_class : ""));
               if (hint.res_name) XFree(hint.res_name);
               if (hint.res_class) XFree(hint.res_class);
             }
             g_list_free(toplevels);
             return found;
           })
            .value();
    ASSERT_FALSE(classes.empty());
    for (const std::string& c : classes)
      EXPECT_EQ(c, "com.example.shelltest/com.example.shelltest");
  });
}

INSTANTIATE_TEST_SUITE_P(Backends, GtkWindows, ::testing::Values(gtk_backend_case()), case_name);

}  // namespace
}  // namespace contract_test
