// shell::Context: everything the application hands the shell at build time: package
// information, the windows to create, the content security policy, the access table and the
// plug-ins' configuration. A plain value; immutable once given to Builder::build, after which it
// is read from any thread without a lock.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/acl.h"

namespace shell {

struct PackageInfo {
  std::string product_name;
  std::string name;
  std::string version;
  // Reverse-DNS identifier ("com.example.app"): names the app's XDG directories.
  std::string identifier;
  std::string description;
  std::string authors;
};

struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};

// One window created at start, in table order. Sizes are logical pixels.
struct WindowConfig {
  std::string label;
  // A path of the program's own origin ("index.html", "/overlay"), or an absolute URL.
  std::string url = "index.html";
  std::string title;
  LogicalSize size{800, 600};
  std::optional<LogicalSize> min_size;
  std::optional<LogicalSize> max_size;
  bool create = true;
  bool visible = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool resizable = true;
  bool focus = true;      // take the focus when first shown
  bool focusable = true;  // may take the keyboard focus at all (false: never, not by a click)
  bool center = false;
  bool shadow = true;
};

// Directive ("default-src") to its sources joined by single spaces ("'self' 'unsafe-inline'").
using CspPolicy = std::map<std::string, std::string>;

// The policy as one header value: "directive sources; directive sources". `extra_script_src`
// sources are added to "script-src" (created when missing) after "'self'", without duplicates.
std::string csp_header_value(const CspPolicy& policy,
                             const std::vector<std::string>& extra_script_src = {});

// An image of straight (not premultiplied) RGBA pixels, rows from the top.
struct RgbaIcon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
};

// Where the shell and the application's pages meet. The pages load from the own origin
// "<scheme>://localhost"; `bridge` names the script message handler the bridge posts to, the
// two page globals __<BRIDGE>_INTERNALS__ and __<BRIDGE>_METADATA__ (upper case) and the
// attributes data-<bridge>-drag-region and data-<bridge>-opaque-window (set on the root element
// of a window configured transparent that the screen cannot show see-through). The application's
// pages are built against these names, so the application gives them; the defaults serve the
// shell's own tests. Builder::build refuses a scheme other than [a-z][a-z0-9+.-]* and a bridge name
// other than [a-z][a-z0-9_]*.
struct PageNames {
  std::string scheme = "shell-app";
  std::string bridge = "shell";

  // "<scheme>://localhost", as a page and the CORS header see it.
  std::string origin() const;
  std::string internals_global() const;
  std::string metadata_global() const;
  std::string drag_region_attribute() const;
  std::string opaque_window_attribute() const;

  bool operator==(const PageNames&) const = default;
};

// The scheme and the bridge name have the forms above.
bool is_valid_page_names(const PageNames& names);

struct Context {
  PackageInfo package;
  PageNames pages;
  // Given to every window that names no icon of its own.
  std::optional<RgbaIcon> default_window_icon;
  std::vector<WindowConfig> windows;
  CspPolicy csp;
  AccessTable access;
  // Plug-in name to its configuration JSON ("updater" -> {...}).
  std::map<std::string, nlohmann::json> plugin_config;
};

}  // namespace shell
