// Another program holding Ctrl+Shift+K: grabs it on the root window, prints "grabbed" and waits
// to be ended.
#include <X11/Xlib.h>
#include <unistd.h>

#include <cstdio>

int main() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 1;
  KeyCode k = XKeysymToKeycode(display, XStringToKeysym("k"));
  XGrabKey(display, k, ControlMask | ShiftMask, DefaultRootWindow(display), True, GrabModeAsync,
           GrabModeAsync);
  XSync(display, False);
  std::printf("grabbed\n");
  std::fflush(stdout);
  for (;;) pause();
}
