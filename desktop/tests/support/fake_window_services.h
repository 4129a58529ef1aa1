// FakeWindowServices: window services whose every operation is a replaceable function; an
// unset one succeeds (main_window_visible answers none). Tests count and script the calls.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "windows/window_services.h"

namespace pellix_test {

// Stands in for the program's window services so a test can count calls, script answers or pass an
// operation on to real code. Each override looks at the public function of the same name with an
// "on_" prefix, runs it if one is set and hands its result back unchanged. With none set, the
// operations that report a status succeed, the questions about the Ask panel answer false and the
// one about the main window answers nothing. The object itself records nothing and opens no
// window, so a counter or flag lives in whatever a test's function captures and must outlive the
// last call.
class FakeWindowServices : public app_lib::WindowServices {
 public:
  std::function<base::Status<app_lib::AppError>()> on_update_tray_menu;
  std::function<void()> on_update_window_titles;
  std::function<base::Status<std::string>()> on_refresh_overlay_visibility;
  std::function<base::Status<std::string>()> on_set_overlay_to_default_position;
  std::function<std::optional<bool>()> on_main_window_visible;
  std::function<base::Status<std::string>()> on_surface_main_window;
  std::function<base::Status<std::string>()> on_show_ask_panel;
  std::function<base::Status<std::string>()> on_hide_ask_panel;
  std::function<base::Status<std::string>()> on_hide_notification_window;
  std::function<base::Result<bool, std::string>()> on_is_ask_panel_visible;
  std::function<bool()> on_is_ask_panel_expanded;
  std::function<base::Status<std::string>(bool)> on_set_ask_panel_expanded;

  base::Status<app_lib::AppError> update_tray_menu() override {
    return on_update_tray_menu ? on_update_tray_menu() : base::ok();
  }
  void update_window_titles() override {
    if (on_update_window_titles) on_update_window_titles();
  }
  base::Status<std::string> refresh_overlay_visibility() override {
    return call(on_refresh_overlay_visibility);
  }
  base::Status<std::string> set_overlay_to_default_position() override {
    return call(on_set_overlay_to_default_position);
  }
  // The empty default means "not known", which a caller can tell apart from a window known to be
  // hidden (false).
  std::optional<bool> main_window_visible() override {
    return on_main_window_visible ? on_main_window_visible() : std::nullopt;
  }
  base::Status<std::string> surface_main_window() override { return call(on_surface_main_window); }
  base::Status<std::string> show_ask_panel() override { return call(on_show_ask_panel); }
  base::Status<std::string> hide_ask_panel() override { return call(on_hide_ask_panel); }
  // The default is a successful result holding false, not an error.
  base::Result<bool, std::string> is_ask_panel_visible() override {
    if (on_is_ask_panel_visible) return on_is_ask_panel_visible();
    return false;
  }
  bool is_ask_panel_expanded() override {
    return on_is_ask_panel_expanded ? on_is_ask_panel_expanded() : false;
  }
  base::Status<std::string> set_ask_panel_expanded(bool expanded) override {
    return on_set_ask_panel_expanded ? on_set_ask_panel_expanded(expanded) : base::ok();
  }
  base::Status<std::string> hide_notification_window() override {
    return call(on_hide_notification_window);
  }

 private:
  // Shared by the operations that take no argument and return this status type; the others differ
  // in one or the other and test their function themselves.
  static base::Status<std::string> call(const std::function<base::Status<std::string>()>& f) {
    return f ? f() : base::ok();
  }
};

}  // namespace pellix_test
