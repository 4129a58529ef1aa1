// The plug-ins as shell::Plugin values, in the order the program registers them: store,
// single instance, deep link, autostart, dialog, file system, process. Each brings its core
// object as managed state (app.state<Stores>(), app.state<DeepLink>() ...) and the page
// commands the pages call:
//
//   "plugin:deep-link|get_current"   -> the URLs that opened the program, or null
//   "plugin:dialog|message"          {message, title?, kind?, okLabel?} -> null once closed
//   "plugin:dialog|confirm" / "ask"  {message, title?, kind?, okLabel?, cancelLabel?} -> boolean
//   "plugin:dialog|open"             {options: {multiple?, directory?, filters?, defaultPath?,
//                                     title?}} -> null, a path, or a list of paths (multiple)
//   "plugin:dialog|save"             {options: {defaultPath?, filters?, title?}} -> null or a path
//   "plugin:fs|read_file"            {path} -> the bytes as a JSON array of numbers
//   "plugin:fs|write_text_file"      bytes body (UTF-8 text); header "path" (percent-encoded)
//   "plugin:process|restart"         -> never answers: the program starts again and exits
//
// Paths picked in the open and save dialogs join the fs scope for the rest of the run. The
// dialog plug-in's start script turns the page's alert() into "plugin:dialog|message" and
// confirm() into "plugin:dialog|confirm"; that confirm() answers with a Promise of the boolean,
// since the bridge cannot block the page.
//
// Threads: command handlers run on the UI thread (file work moves to the blocking pool); the
// single-instance callback is posted to the UI thread. Managed states are thread-safe as their
// headers say.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "shell/app.h"
#include "shell/plugin.h"
#include "shell/plugins/app_dirs.h"
#include "shell/plugins/autostart.h"
#include "shell/plugins/deep_link.h"
#include "shell/plugins/dialog.h"
#include "shell/plugins/fs_scope.h"
#include "shell/plugins/process.h"
#include "shell/plugins/single_instance.h"
#include "shell/plugins/store.h"

namespace shell::plugins {

AppDirs app_dirs(const AppPaths& paths);

// Stores in the application data folder.
Plugin store_plugin();

using SecondInstanceCallback =
    std::function<void(const AppHandle& app, std::vector<std::string> args, std::string cwd)>;

struct SingleInstanceConfig {
  SecondInstanceCallback on_second_instance;
  // What a launch that was handed to the running copy does; by default the process exits 0.
  std::function<void()> on_handed_over;
  // In place of $XDG_RUNTIME_DIR (tests).
  std::filesystem::path runtime_dir{};
};

// The primary's claim, and the listeners of later launches (the deep-link plug-in adds one).
// Listeners and the callback run on the UI thread, listeners first.
class SingleInstanceState {
 public:
  void add_launch_listener(std::function<void(const SecondLaunch&)> listener);
  // Frees the claim (before a restart). Idempotent; any thread.
  void release();

 private:
  friend Plugin single_instance_plugin(SingleInstanceConfig config);
  base::Mutex mutex_;
  std::unique_ptr<SingleInstance> instance_ GUARDED_BY(mutex_);
  std::vector<std::function<void(const SecondLaunch&)>> listeners_;  // UI thread only
};

// When this launch is not the first, it is handed over in the set-up hook and the process ends
// there (before any window exists). Without a usable runtime folder the claim lives in a private
// folder "single-instance" of the data folder. When the claim can be neither taken nor handed
// over (a running instance that does not answer in time, arguments too large), the set-up fails
// with the reason and the program does not start: it never runs as a second instance.
Plugin single_instance_plugin(SingleInstanceConfig config);

struct DeepLinkConfig {
  // At start, install the program's desktop entry for its schemes under the user's data
  // folder (the running executable, named after the identifier and the product) and make it
  // the schemes' default handler, so that the desktop hands opened links to this program. A
  // failure is logged and the program runs on.
  bool install_handler = false;
};

// Managed as DeepLink. Schemes from the plug-in configuration "deep-link" {"desktop": {"schemes":
// [...]}}. Links of a second launch emit "deep-link://new-url" with the URL list.
Plugin deep_link_plugin(DeepLinkConfig config = {});

// The autostart entry named after the product, starting the program with `args`.
Plugin autostart_plugin(std::vector<std::string> args);

// `dialogs`: make_gtk_dialogs() on the GTK backend, a HeadlessDialogs in tests. Managed as
// Dialogs for native callers (on the UI thread).
Plugin dialog_plugin(std::shared_ptr<Dialogs> dialogs);

// The scope from the access table's "fs" global scope ({"path": pattern} values).
Plugin fs_plugin();

Plugin process_plugin();

}  // namespace shell::plugins
