/*
 * Keeps in memory what a program sets on its tray icon, so that the state can be read back without
 * a desktop. Setters and getters share one mutex and exchange copies, while click and
 * click_menu_item play the user by calling the stored handlers. Each menu set is added to a
 * history whose last entry is the current one.
 */
#include <algorithm>

#include "shell/plugins/tray.h"

namespace shell::plugins {

base::Status<std::string> HeadlessTray::set_icon(const std::vector<std::uint8_t>& png) {
  static constexpr std::uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // The size test must come first: std::equal reads eight bytes from png, so a 3-byte input would
  // be read past its end. A refused image leaves the former icon in place; bytes after the
  // signature are not looked at.
  if (png.size() < sizeof kSignature ||
      !std::equal(std::begin(kSignature), std::end(kSignature), png.begin())) {
    return base::Err(std::string("not a PNG image"));
  }
  base::MutexLock lock(mutex_);
  icon_ = png;
  return base::ok();
}

void HeadlessTray::set_tooltip(const std::string& text) {
  base::MutexLock lock(mutex_);
  tooltip_ = text;
}

void HeadlessTray::set_icon_name(const std::string& name) {
  base::MutexLock lock(mutex_);
  icon_name_ = name;
}

void HeadlessTray::set_title(const std::string& title) {
  base::MutexLock lock(mutex_);
  title_ = title;
}

void HeadlessTray::set_attention(bool attention) {
  base::MutexLock lock(mutex_);
  attention_ = attention;
}

std::string HeadlessTray::icon_name() const {
  base::MutexLock lock(mutex_);
  return icon_name_;
}

std::string HeadlessTray::title() const {
  base::MutexLock lock(mutex_);
  return title_;
}

bool HeadlessTray::attention() const {
  base::MutexLock lock(mutex_);
  return attention_;
}

void HeadlessTray::set_menu(const Menu& menu) {
  base::MutexLock lock(mutex_);
  menus_.push_back(menu);
}

void HeadlessTray::on_menu_event(MenuEventHandler handler) {
  base::MutexLock lock(mutex_);
  menu_handler_ = std::move(handler);
}

void HeadlessTray::on_click(TrayClickHandler handler) {
  base::MutexLock lock(mutex_);
  click_handler_ = std::move(handler);
}

void HeadlessTray::set_visible(bool visible) {
  base::MutexLock lock(mutex_);
  visible_ = visible;
}

Menu HeadlessTray::menu() const {
  base::MutexLock lock(mutex_);
  return menus_.empty() ? Menu{} : menus_.back();
}

std::vector<Menu> HeadlessTray::menu_history() const {
  base::MutexLock lock(mutex_);
  return menus_;
}

std::optional<std::string> HeadlessTray::tooltip() const {
  base::MutexLock lock(mutex_);
  return tooltip_;
}

std::vector<std::uint8_t> HeadlessTray::icon() const {
  base::MutexLock lock(mutex_);
  return icon_;
}

bool HeadlessTray::visible() const {
  base::MutexLock lock(mutex_);
  return visible_;
}

void HeadlessTray::click(const TrayClick& click) {
  TrayClickHandler handler;
  {
    base::MutexLock lock(mutex_);
    // The handler is copied and then called with the mutex free, because it may call back into
    // this object, for example to set a new menu.
    handler = click_handler_;
  }
  if (handler) handler(click);
}

bool HeadlessTray::click_menu_item(const std::string& id) {
  MenuEventHandler handler;
  {
    base::MutexLock lock(mutex_);
    if (menus_.empty()) return false;
    bool found = false;
    for (const MenuItem& item : menus_.back()) {
      if (item.kind == MenuItem::Kind::text && item.id == id && item.enabled) found = true;
    }
    if (!found) return false;
    handler = menu_handler_;
  }
  if (handler) handler(id);
  // Reports that the item could be clicked, even if no handler was there to hear it.
  return true;
}

}  // namespace shell::plugins
