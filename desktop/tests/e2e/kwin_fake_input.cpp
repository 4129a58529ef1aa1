/*
 * Plays a user's pointer and keyboard by sending fake-input requests to the compositor over its
 * own Wayland connection. Connecting finds the protocol in the registry, binds it and
 * authenticates; clicks and typed text then go out as separate press and release requests. Each
 * request is followed by a round trip, so success means the compositor has handled it, not that
 * the program under test has reacted.
 */
#include "e2e/kwin_fake_input.h"

#include <linux/input-event-codes.h>
#include <wayland-client.h>

#include <algorithm>
#include <cstring>

#include "fake-input-client-protocol.h"

namespace e2e_test {

struct KWinFakeInput::Wayland {
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  org_kde_kwin_fake_input* input = nullptr;

  // The proxies go before the connection they belong to. The null checks serve a connect() that
  // gave up halfway.
  ~Wayland() {
    if (input) org_kde_kwin_fake_input_destroy(input);
    if (registry) wl_registry_destroy(registry);
    if (display) wl_display_disconnect(display);
  }

  // Called during the round trip in connect(); `input` stays null when nothing suitable is
  // announced.
  static void global(void* data, wl_registry* registry, uint32_t name, const char* interface,
                     uint32_t version) {
    auto* self = static_cast<Wayland*>(data);
    // Version 3 moves the pointer to a place, version 4 presses keys.
    if (std::strcmp(interface, org_kde_kwin_fake_input_interface.name) != 0 || version < 4) return;
    self->input = static_cast<org_kde_kwin_fake_input*>(
        wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, 4));
  }
  static void global_remove(void*, wl_registry*, uint32_t) {}
};

std::unique_ptr<KWinFakeInput> KWinFakeInput::connect() {
  std::unique_ptr<KWinFakeInput> self(new KWinFakeInput());
  self->wl_ = std::make_unique<Wayland>();
  Wayland& wl = *self->wl_;
  wl.display = wl_display_connect(nullptr);
  if (wl.display == nullptr) return nullptr;
  static const wl_registry_listener listener{&Wayland::global, &Wayland::global_remove};
  wl.registry = wl_display_get_registry(wl.display);
  wl_registry_add_listener(wl.registry, &listener, &wl);
  // One round trip suffices: the compositor announces its existing globals before it answers, and
  // the bind happens in the callback.
  if (wl_display_roundtrip(wl.display) < 0 || wl.input == nullptr) return nullptr;
  org_kde_kwin_fake_input_authenticate(wl.input, "Pellix tests", "drive the program as a user");
  if (!self->flush()) return nullptr;
  return self;
}

// Defined here because deleting `wl_` needs the complete Wayland type.
KWinFakeInput::~KWinFakeInput() = default;

bool KWinFakeInput::flush() { return wl_display_roundtrip(wl_->display) >= 0; }

bool KWinFakeInput::click(double x, double y) {
  org_kde_kwin_fake_input_pointer_motion_absolute(wl_->input, wl_fixed_from_double(x),
                                                  wl_fixed_from_double(y));
  // The pointer must have arrived before the button goes down there.
  if (!flush()) return false;
  org_kde_kwin_fake_input_button(wl_->input, BTN_LEFT, WL_POINTER_BUTTON_STATE_PRESSED);
  if (!flush()) return false;
  org_kde_kwin_fake_input_button(wl_->input, BTN_LEFT, WL_POINTER_BUTTON_STATE_RELEASED);
  return flush();
}

bool KWinFakeInput::key(unsigned code) {
  org_kde_kwin_fake_input_keyboard_key(wl_->input, code, WL_KEYBOARD_KEY_STATE_PRESSED);
  if (!flush()) return false;
  org_kde_kwin_fake_input_keyboard_key(wl_->input, code, WL_KEYBOARD_KEY_STATE_RELEASED);
  return flush();
}

// Stops at the first character without a key here, with the earlier ones already typed: "ab-"
// types a and b, then returns false.
bool KWinFakeInput::type(const std::string& text) {
  // The keys of a US layout, row by row.
  static const unsigned kLetters[26] = {
      KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I, KEY_J, KEY_K, KEY_L, KEY_M,
      KEY_N, KEY_O, KEY_P, KEY_Q, KEY_R, KEY_S, KEY_T, KEY_U, KEY_V, KEY_W, KEY_X, KEY_Y, KEY_Z};
  // A table is needed because key codes follow the keyboard's rows: KEY_0 comes after KEY_9.
  static const unsigned kDigits[10] = {KEY_0, KEY_1, KEY_2, KEY_3, KEY_4,
                                       KEY_5, KEY_6, KEY_7, KEY_8, KEY_9};
  for (char c : text) {
    unsigned code = 0;
    if (c >= 'a' && c <= 'z') {
      code = kLetters[c - 'a'];
    } else if (c >= '0' && c <= '9') {
      code = kDigits[c - '0'];
    } else if (c == ' ') {
      code = KEY_SPACE;
    } else {
      return false;
    }
    if (!key(code)) return false;
  }
  return true;
}

}  // namespace e2e_test
