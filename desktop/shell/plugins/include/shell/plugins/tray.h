// The tray icon: an icon in the desktop's notification area with a title (the program's name,
// which panels list it by), a tooltip, an attention state, a context menu that is replaced
// whole, a menu-event handler (the item's id) and a click handler (button, state and pointer
// position).
//
// Backends: make_gtk_tray (a StatusNotifierItem with a D-Bus menu while the session bus has a
// StatusNotifierWatcher, the host's left click being Activate; otherwise a GtkStatusIcon over
// XEmbed, which needs a tray host such as trayer, the right button opening the menu) and
// HeadlessTray (records what is set; tests click).
//
// Threads: GtkTray is used on the UI thread only and calls its handlers there. HeadlessTray may
// be used from any thread; it calls the handlers on the thread that clicks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/thread_annotations.h"

namespace shell::plugins {

struct MenuItem {
  enum class Kind { text, separator };
  Kind kind = Kind::text;
  std::string id;
  std::string label;
  bool enabled = true;

  static MenuItem text(std::string id, std::string label, bool enabled = true) {
    return {Kind::text, std::move(id), std::move(label), enabled};
  }
  static MenuItem separator() { return {Kind::separator, {}, {}, true}; }
  bool operator==(const MenuItem&) const = default;
};
using Menu = std::vector<MenuItem>;

enum class MouseButton { left, right, middle };
enum class ButtonState { down, up };

struct TrayClick {
  MouseButton button = MouseButton::left;
  ButtonState state = ButtonState::up;
  // Pointer position on the screen, physical pixels.
  std::int32_t x = 0;
  std::int32_t y = 0;
};

using MenuEventHandler = std::function<void(const std::string& item_id)>;
using TrayClickHandler = std::function<void(const TrayClick& click)>;

class Tray {
 public:
  virtual ~Tray() = default;
  // A PNG image; fails when it does not decode.
  virtual base::Status<std::string> set_icon(const std::vector<std::uint8_t>& png) = 0;
  // The name of the same image in the desktop's icon theme: hosts that draw themed icons use
  // it where the theme has it, the image of set_icon elsewhere.
  virtual void set_icon_name(const std::string& name) = 0;
  // The name the desktop lists the item by, and the heading of its tooltip.
  virtual void set_title(const std::string& title) = 0;
  // The tooltip's text (below the title where the host shows both).
  virtual void set_tooltip(const std::string& text) = 0;
  // Asks the host to draw attention to the icon (where it does: a StatusNotifierItem's
  // NeedsAttention), with the same image.
  virtual void set_attention(bool attention) = 0;
  // Replaces the whole menu (an open menu keeps showing the old items until it closes).
  virtual void set_menu(const Menu& menu) = 0;
  virtual void on_menu_event(MenuEventHandler handler) = 0;
  // Every press and release of a mouse button over the icon.
  virtual void on_click(TrayClickHandler handler) = 0;
  virtual void set_visible(bool visible) = 0;
  // Whether the desktop has a tray host that can show the icon now (a StatusNotifierWatcher,
  // or an XEmbed tray manager of the X screen); nothing when the backend cannot tell.
  virtual std::optional<bool> has_host() const { return std::nullopt; }
};

// The desktop's tray icon (see above); it follows the watcher coming and going.
// nullptr-free: the icon exists even before a tray host shows it.
// Precondition: GTK is initialised and this is the UI thread.
std::unique_ptr<Tray> make_gtk_tray(const std::string& id);

class HeadlessTray final : public Tray {
 public:
  base::Status<std::string> set_icon(const std::vector<std::uint8_t>& png) override;
  void set_icon_name(const std::string& name) override;
  void set_title(const std::string& title) override;
  void set_tooltip(const std::string& text) override;
  void set_attention(bool attention) override;
  void set_menu(const Menu& menu) override;
  void on_menu_event(MenuEventHandler handler) override;
  void on_click(TrayClickHandler handler) override;
  void set_visible(bool visible) override;

  // Test side.
  Menu menu() const;
  std::vector<Menu> menu_history() const;
  std::optional<std::string> tooltip() const;
  std::string icon_name() const;
  std::string title() const;
  bool attention() const;
  std::vector<std::uint8_t> icon() const;
  bool visible() const;
  void click(const TrayClick& click);
  // Activates the item as a user would; false (nothing sent) for an unknown, disabled or
  // separator item.
  bool click_menu_item(const std::string& id);

 private:
  mutable base::Mutex mutex_;
  std::vector<Menu> menus_ GUARDED_BY(mutex_);
  std::optional<std::string> tooltip_ GUARDED_BY(mutex_);
  std::string icon_name_ GUARDED_BY(mutex_);
  std::string title_ GUARDED_BY(mutex_);
  bool attention_ GUARDED_BY(mutex_) = false;
  std::vector<std::uint8_t> icon_ GUARDED_BY(mutex_);
  bool visible_ GUARDED_BY(mutex_) = true;
  MenuEventHandler menu_handler_ GUARDED_BY(mutex_);
  TrayClickHandler click_handler_ GUARDED_BY(mutex_);
};

}  // namespace shell::plugins
