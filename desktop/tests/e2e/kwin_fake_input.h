// The user's pointer and keyboard under KWin, through its fake-input protocol: what a press
// there does is what the same press on a real device does (KWin routes it to the surface under
// the pointer or to the one with the keyboard focus, Xwayland's windows included). KWin offers
// the protocol only to programs it trusts; the Wayland suite's KWin trusts every program.
#pragma once

#include <memory>
#include <string>

namespace e2e_test {

class KWinFakeInput {
 public:
  // A connection of its own to the compositor at WAYLAND_DISPLAY; nothing when that compositor
  // offers no fake input (another compositor, or KWin refusing this program).
  static std::unique_ptr<KWinFakeInput> connect();
  ~KWinFakeInput();
  KWinFakeInput(const KWinFakeInput&) = delete;
  KWinFakeInput& operator=(const KWinFakeInput&) = delete;

  // A left click at (x, y) in the compositor's logical coordinates.
  bool click(double x, double y);
  // Presses and releases the keys of `text`: lower-case letters, digits and spaces.
  bool type(const std::string& text);

 private:
  KWinFakeInput() = default;
  bool key(unsigned code);
  bool flush();

  struct Wayland;
  std::unique_ptr<Wayland> wl_;
};

}  // namespace e2e_test
