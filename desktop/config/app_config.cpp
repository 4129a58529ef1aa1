/*
 * Builds the context the shell starts from: package data, four windows, the content security
 * policy, the command access table and the plug-in settings. build_app_context() gathers it all
 * and calls the other builders. The access table comes from a flat list of permission names: each
 * name is looked up in a table of expansions or, failing that, turned into a single command by its
 * spelling. The commands become keys that map to rules, while the paths gather in one scope per
 * plug-in.
 */
#include "app_config.h"

#include <algorithm>
#include <map>
#include <set>

#include "assets/embedded.h"
#include "build_settings.h"

namespace app_lib::config {
namespace {

using nlohmann::json;

// What one permission of a plug-in's manifest contributes once resolved: the commands it
// allows (under the plug-in's key without "core:") and the global-scope values it adds.
struct Expansion {
  std::vector<std::string> commands;
  // Folder variables such as $APPDATA stay unexpanded here and go into the access table as
  // written.
  std::vector<std::string> scope_paths;
};

// Shared by every read permission of fs below except "fs:default" and "fs:allow-read-file", so a
// command added here is granted through all of them. The expansion table copies these lists when
// it is first built. A call to expansions() from the static initializer of another source file
// could therefore run before they are constructed.
const std::vector<std::string> kFsRead = {"read_dir",
                                          "read_file",
                                          "read",
                                          "open",
                                          "read_text_file",
                                          "read_text_file_lines",
                                          "read_text_file_lines_next",
                                          "seek",
                                          "stat",
                                          "lstat",
                                          "fstat",
                                          "exists",
                                          "watch",
                                          "unwatch"};
const std::vector<std::string> kFsWrite = {"mkdir",      "create",         "copy_file", "remove",
                                           "rename",     "truncate",       "ftruncate", "write",
                                           "write_file", "write_text_file"};
const std::vector<std::string> kAppFolders = {
    "$APPCONFIG",      "$APPCONFIG/*", "$APPDATA",    "$APPDATA/*", "$APPLOCALDATA",
    "$APPLOCALDATA/*", "$APPCACHE",    "$APPCACHE/*", "$APPLOG",    "$APPLOG/*"};
const std::vector<std::string> kDownload = {"$DOWNLOAD", "$DOWNLOAD/*"};

// The resolved permissions of the manifests this capability names. A permission of a plug-in
// whose commands and scope live in separate members (fs "allow-app-read" has the read commands
// and the app-folder scope) contributes both.
const std::map<std::string, Expansion>& expansions() {
  // Built once, on the first call. The keys must match the strings in capability_permissions()
  // exactly: a name that is missing here and has no "allow-" prefix grants nothing, and no error
  // is raised.
  static const std::map<std::string, Expansion> table = {
      {"fs:default",
       {{"mkdir", "scope-app-index", "read_dir", "read_file", "read_text_file",
         "read_text_file_lines", "read_text_file_lines_next", "exists", "scope-app-recursive"},
        {}}},
      {"fs:allow-read-file", {{"read_file"}, {}}},
      {"fs:read-all", {kFsRead, {}}},
      {"fs:write-all", {kFsWrite, {}}},
      {"fs:allow-app-read", {kFsRead, kAppFolders}},
      {"fs:allow-appdata-read-recursive", {kFsRead, {"$APPDATA", "$APPDATA/**"}}},
      {"fs:allow-app-write", {kFsWrite, kAppFolders}},
      {"fs:allow-download-write", {kFsWrite, kDownload}},
      {"fs:allow-download-read", {kFsRead, kDownload}},
      {"fs:scope-download", {{}, kDownload}},
      {"core:path:default",
       {{"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
         "is_absolute"},
        {}}},
      {"core:event:default", {{"listen", "unlisten", "emit", "emit_to"}, {}}},
      {"core:window:default",
       {{"get_all_windows",    "scale_factor",
         "inner_position",     "outer_position",
         "inner_size",         "outer_size",
         "is_fullscreen",      "is_minimized",
         "is_maximized",       "is_focused",
         "is_decorated",       "is_resizable",
         "is_maximizable",     "is_minimizable",
         "is_closable",        "is_visible",
         "is_enabled",         "title",
         "current_monitor",    "primary_monitor",
         "monitor_from_point", "available_monitors",
         "cursor_position",    "theme",
         "is_always_on_top",   "internal_toggle_maximize"},
        {}}},
      {"core:app:default",
       {{"version", "name", "shell_version", "identifier", "bundle_type", "register_listener",
         "remove_listener"},
        {}}},
      {"core:resources:default", {{"close"}, {}}},
      {"core:menu:default",
       {{"new",
         "append",
         "prepend",
         "insert",
         "remove",
         "remove_at",
         "items",
         "get",
         "popup",
         "create_default",
         "set_as_app_menu",
         "set_as_window_menu",
         "text",
         "set_text",
         "is_enabled",
         "set_enabled",
         "set_accelerator",
         "set_as_windows_menu_for_nsapp",
         "set_as_help_menu_for_nsapp",
         "is_checked",
         "set_checked",
         "set_icon"},
        {}}},
      {"core:tray:default",
       {{"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
         "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_show_menu_on_left_click"},
        {}}},
      {"autostart:default", {{"enable", "disable", "is_enabled"}, {}}},
      {"deep-link:default", {{"get_current"}, {}}},
      {"store:default",
       {{"load", "get_store", "set", "get", "has", "delete", "clear", "reset", "keys", "values",
         "entries", "length", "reload", "save"},
        {}}},
      {"updater:default", {{"check", "download", "install", "download_and_install"}, {}}},
      {"dialog:default", {{"ask", "confirm", "message", "save", "open"}, {}}},
      {"process:default", {{"exit", "restart"}, {}}},
  };
  return table;
}

// "core:window:allow-start-dragging" -> {"core:window", "allow-start-dragging"}.
std::pair<std::string, std::string> split_permission(const std::string& permission) {
  // Splits at the last colon because the key may contain one itself. Without a colon both halves
  // are the whole string, as npos + 1 wraps to 0.
  auto colon = permission.rfind(':');
  return {permission.substr(0, colon), permission.substr(colon + 1)};
}

// Drops the "core:" prefix, so "core:window" gives "window" while "fs" stays as it is.
std::string plugin_name(const std::string& key) {
  return key.rfind("core:", 0) == 0 ? key.substr(5) : key;
}

}  // namespace

// The list that build_access_table() walks in order. Entries may overlap: "core:app:default"
// already holds the command that "core:app:allow-version" grants, which leaves two equal rules
// under one key.
const std::vector<std::string>& capability_permissions() {
  static const std::vector<std::string> permissions = {
      "fs:default",
      "fs:allow-read-file",
      "fs:read-all",
      "fs:write-all",
      "fs:allow-app-read",
      "fs:allow-appdata-read-recursive",
      "fs:allow-app-write",
      "fs:allow-download-write",
      "fs:allow-download-read",
      "fs:scope-download",
      "core:path:default",
      "core:event:default",
      "core:window:default",
      "core:app:default",
      "core:resources:default",
      "core:menu:default",
      "core:tray:default",
      "core:window:allow-set-title",
      "core:window:allow-show",
      "core:window:allow-hide",
      "core:window:allow-close",
      "core:window:allow-minimize",
      "core:window:allow-set-position",
      "core:window:allow-set-size",
      "core:window:allow-is-visible",
      "core:window:allow-start-dragging",
      "core:app:allow-app-show",
      "core:app:allow-app-hide",
      "core:app:allow-version",
      "core:tray:allow-new",
      "core:tray:allow-set-icon",
      "core:tray:allow-set-menu",
      "core:tray:allow-set-tooltip",
      "core:menu:allow-new",
      "core:menu:allow-append",
      "core:menu:allow-prepend",
      "core:menu:allow-insert",
      "core:menu:allow-remove",
      "autostart:default",
      "deep-link:default",
      "deep-link:allow-get-current",
      "store:default",
      "updater:default",
      "updater:allow-check",
      "updater:allow-download-and-install",
      "dialog:default",
      "dialog:allow-ask",
      "dialog:allow-message",
      "dialog:allow-save",
      "process:default",
      "process:allow-restart",
      "global-shortcut:allow-register",
      "global-shortcut:allow-unregister",
      // The scoped entry "fs:scope" with its own allow list comes last (below).
  };
  return permissions;
}

shell::AccessTable build_access_table() {
  shell::AccessTable table;
  std::vector<std::string> windows = {std::string(kMainWindow), std::string(kOverlayWindow),
                                      std::string(kNotificationWindow),
                                      std::string(kAskPanelWindow)};
  // Labels that happen to be equal are merged. std::unique drops only adjacent repeats, so the
  // sort has to come first.
  std::sort(windows.begin(), windows.end());
  windows.erase(std::unique(windows.begin(), windows.end()), windows.end());
  // One rule serves every grant, so the four windows receive the same commands, and only in the
  // local context.
  const shell::AccessRule rule{windows, {}, shell::ExecutionContext::local, std::nullopt};

  auto grant = [&](const std::string& key, const Expansion& e) {
    for (const auto& command : e.commands) {
      // For example, "title" from "core:window:default" is entered as "plugin:window|title".
      table.allowed["plugin:" + plugin_name(key) + "|" + command].push_back(rule);
    }
    // A permission with commands but no paths must not create a scope entry, which operator[]
    // would do on access. The scope belongs to the plug-in and not to the commands that came with
    // it, so read and write permissions of fs feed the same list. Repeats are kept: three
    // permissions each add "$DOWNLOAD".
    if (e.commands.empty() || !e.scope_paths.empty()) {
      auto& scope = table.global_scopes[plugin_name(key)];
      // The double braces make an object with the key "path"; a single pair would make a
      // two-element array.
      for (const auto& path : e.scope_paths) scope.allow.push_back(json{{"path", path}});
    }
  };

  for (const auto& permission : capability_permissions()) {
    auto [key, name] = split_permission(permission);
    // The exact lookup has to come before the prefix rule: "fs:allow-app-read" also starts with
    // "allow-" and would otherwise become a single command named "app_read".
    if (auto it = expansions().find(permission); it != expansions().end()) {
      grant(key, it->second);
    } else if (name.rfind("allow-", 0) == 0) {
      // Skips the six characters of "allow-" and swaps hyphens for underscores, so
      // "core:window:allow-start-dragging" ends up as "plugin:window|start_dragging".
      std::string command = name.substr(6);
      std::replace(command.begin(), command.end(), '-', '_');
      grant(key, Expansion{{command}, {}});
    }
  }
  // The scoped capability entry "fs:scope": [{"path": "$APPDATA/*"}], no deny list.
  table.global_scopes["fs"].allow.push_back(json{{"path", "$APPDATA/*"}});
  table.check_app_commands = false;
  return table;
}

// Maps each directive to its sources, which are separated by spaces. The space that ends the
// literal before kAnalyticsIngestHost is therefore needed, or two hosts would fuse into one
// source. Fetch directives not listed, such as script-src, fall back to default-src, so inline
// scripts stay blocked although inline styles are allowed.
shell::CspPolicy content_security_policy() {
  return {
      {"default-src", "'self'"},
      {"style-src", "'self' 'unsafe-inline'"},
      {"connect-src", std::string("'self' http://127.0.0.1:8000 https://app.pellix.io "
                                  "https://api.pellix.io https://app.staging.pellix.io "
                                  "https://api.staging.pellix.io ") +
                          kAnalyticsIngestHost + " " + kCrashReportIngestHost},
      {"img-src", std::string("'self' asset: ") + kAssetProtocolHost + " data:"},
      {"media-src", "'self' https: blob:"},
  };
}

shell::Context build_app_context() {
  shell::Context context;
  context.package = {std::string(kProductName),    std::string(kProductName),
                     std::string(kPackageVersion), std::string(kBundleIdentifier),
                     std::string(kDescription),    ""};
  context.pages = {std::string(kPageScheme), std::string(kBridgeName)};
  // No window names an icon of its own: each gets the compiled default.
  const auto& icon = assets::default_window_icon();
  context.default_window_icon =
      shell::RgbaIcon{icon.width, icon.height, {icon.rgba.begin(), icon.rgba.end()}};

  shell::WindowConfig main_window;
  main_window.label = kMainWindow;
  main_window.url = "index.html";
  main_window.title = "";
  main_window.size = kMainWindowSize;
  main_window.min_size = kMainWindowMinSize;
  main_window.visible = true;
  main_window.focus = true;
  context.windows.push_back(main_window);

  // Common base of the three secondary windows: hidden at start, frameless, transparent, of fixed
  // size and above other windows. Callers change the returned copy where a window differs.
  auto secondary = [](std::string_view label, std::string url, std::string title,
                      shell::LogicalSize size) {
    shell::WindowConfig window;
    window.label = label;
    window.url = std::move(url);
    window.title = std::move(title);
    window.size = size;
    window.visible = false;
    window.decorations = false;
    window.transparent = true;
    window.always_on_top = true;
    window.skip_taskbar = true;
    window.resizable = false;
    window.shadow = false;
    window.focus = true;
    return window;
  };
  // The overlay and the notification float over the application in use: they never take the
  // keyboard focus from it (neither when shown nor when clicked; they have nothing to type in).
  shell::WindowConfig overlay =
      secondary(kOverlayWindow, "/overlay", "Pellix Overlay", kOverlaySize);
  // Both flags must be set before push_back, which stores a copy; later changes to the local
  // variable would not reach the context.
  overlay.focus = false;
  overlay.focusable = false;
  context.windows.push_back(overlay);
  shell::WindowConfig notification =
      secondary(kNotificationWindow, "/notification", "Pellix Notification", kNotificationSize);
  notification.focus = false;
  notification.focusable = false;
  context.windows.push_back(notification);
  // Unlike the two windows before it, this one keeps the focus setting of the helper.
  context.windows.push_back(
      secondary(kAskPanelWindow, "/ask-pellix-panel", "Ask Pellix", kAskPanelExpandedSize));

  context.csp = content_security_policy();
  // The rules name windows by the same label constants used above, so a window added here also
  // needs its label in build_access_table() to be granted any command.
  context.access = build_access_table();
  context.plugin_config["updater"] = {
      {"active", true},
      {"endpoints", json::array({std::string(kUpdaterEndpoint)})},
      {"pubkey", std::string(kUpdaterPublicKey)},
  };
  // The inner double braces make "desktop" an object with the key "schemes", while "mobile" is an
  // explicit empty array.
  context.plugin_config["deep-link"] = {
      {"desktop", {{"schemes", json::array({"pellix", "com.pellix.io"})}}},
      {"mobile", json::array()},
  };
  return context;
}

}  // namespace app_lib::config
