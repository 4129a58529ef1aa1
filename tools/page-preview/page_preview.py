#!/usr/bin/python3
"""Shows one page of the web export in a real WebKitGTK view, in a transparent undecorated
window of the page's window size, with a scripted stand-in for the native side, and saves a
screenshot. For looking at the small windows' pages in states that only their native services
can bring about (a notification card, a recording, an expanded Ask panel).

  page_preview.py URL WIDTH HEIGHT THEME OUT.png SCENARIO.json

SCENARIO.json: {"answers": {command: answer}, "events": [[ms, event, payload]...],
                "clicks": [[ms, x, y]...], "typing": [[ms, text]...], "shot_ms": N}
Commands without an answer reject with "Command NAME not found", as the program does.
Needs: python3-gi, gir1.2-gtk-3.0, gir1.2-webkit2-4.1, xdotool and maim, and an X display.
"""
import json
import subprocess
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import Gdk, GLib, Gtk, WebKit2  # noqa: E402

BRIDGE = r"""
(function () {
  var scenario = %(scenario)s;
  try { localStorage.setItem("theme", %(theme)s); } catch (e) {}
  var callbacks = new Map(), listeners = new Map(), nextCb = 1, nextListener = 1;
  function deliver(event, payload) {
    listeners.forEach(function (l, id) {
      if (l.event === event) { var fn = callbacks.get(l.handler); if (fn) fn({ event: event, id: id, payload: payload }); }
    });
  }
  window.__pellixPreviewEmit = deliver;
  Object.defineProperty(window, "__PELLIX_INTERNALS__", { value: {
    invoke: function (cmd, args) {
      args = args || {};
      if (cmd === "plugin:event|listen") {
        var id = nextListener++; listeners.set(id, { event: args.event, handler: args.handler });
        return Promise.resolve(id);
      }
      if (cmd === "plugin:event|unlisten") { listeners.delete(args.eventId); return Promise.resolve(null); }
      if (cmd === "plugin:event|emit" || cmd === "plugin:event|emit_to") { deliver(args.event, args.payload); return Promise.resolve(null); }
      if (cmd === "log_from_webview") return Promise.resolve(null);
      if (Object.prototype.hasOwnProperty.call(scenario.answers, cmd)) return Promise.resolve(scenario.answers[cmd]);
      return Promise.reject("Command " + cmd + " not found");
    },
    transformCallback: function (fn) { var id = nextCb++; callbacks.set(id, fn); return id; },
    unregisterCallback: function (id) { callbacks.delete(id); }
  }});
  Object.defineProperty(window, "__PELLIX_METADATA__", { value: { currentWindow: { label: %(label)s } } });
})();
"""


def main():
    url, width, height, theme, out, scenario_path = sys.argv[1:7]
    width, height = int(width), int(height)
    scenario = json.load(open(scenario_path))
    scenario.setdefault("answers", {})
    title = "pellix-preview-%d" % id(scenario)

    window = Gtk.Window(title=title)
    window.set_decorated(False)
    window.set_default_size(width, height)
    window.set_resizable(False)
    visual = window.get_screen().get_rgba_visual()
    if visual is not None:
        window.set_visual(visual)
    window.set_app_paintable(True)

    content = WebKit2.UserContentManager()
    script = BRIDGE % {
        "scenario": json.dumps(scenario),
        "theme": json.dumps(theme),
        "label": json.dumps(scenario.get("label", "main")),
    }
    content.add_script(WebKit2.UserScript(script, WebKit2.UserContentInjectedFrames.TOP_FRAME,
                                          WebKit2.UserScriptInjectionTime.START, None, None))
    view = WebKit2.WebView.new_with_user_content_manager(content)
    color = Gdk.RGBA()
    color.parse("rgba(0,0,0,0)")
    view.set_background_color(color)
    window.add(view)
    window.move(20, 20)
    window.show_all()
    view.load_uri(url)

    def run_js(code):
        view.evaluate_javascript(code, -1, None, None, None, None, None)
        return False

    def xdo(*args):
        wid = subprocess.run(["xdotool", "search", "--name", "^%s$" % title], capture_output=True, text=True).stdout.split()
        if wid and args[0] == "windowactivate":
            subprocess.run(["xdotool", "windowactivate", "--sync", wid[0]], check=False)
        elif wid:
            subprocess.run(["xdotool", args[0], "--window", wid[0]] + list(args[1:]), check=False)
        return wid[0] if wid else None

    for ms, event, payload in scenario.get("events", []):
        GLib.timeout_add(ms, run_js, "window.__pellixPreviewEmit(%s, %s)" % (json.dumps(event), json.dumps(payload)))
    for ms, x, y in scenario.get("clicks", []):
        GLib.timeout_add(ms, lambda x=x, y=y: (xdo("mousemove", str(x), str(y), "click", "1"), False)[1])
    def keyboard(*args):
        wid = xdo("windowactivate")
        if wid:
            subprocess.run(["xdotool"] + list(args), check=False)
        return False

    for ms, text in scenario.get("typing", []):
        GLib.timeout_add(ms, keyboard, "type", "--delay", "15", text)
    for ms, key in scenario.get("keys", []):
        GLib.timeout_add(ms, keyboard, "key", key)

    def shot():
        wid = xdo("windowactivate")
        subprocess.run(["xdotool", "mousemove", "1000", "700"], check=False)
        if wid:
            subprocess.run(["maim", "-i", wid, out], check=False)
        Gtk.main_quit()
        return False

    GLib.timeout_add(scenario.get("shot_ms", 4000), shot)
    GLib.timeout_add(60000, Gtk.main_quit)
    Gtk.main()


if __name__ == "__main__":
    main()
