// shell::Plugin: a named unit of the framework that brings commands, an optional set-up hook,
// managed state and page start scripts.
//
// A page calls a plug-in command as "plugin:NAME|CMD"; the shell checks the call against the
// AccessTable ("Command {} not allowed by ACL") and then calls the command's handler on the UI
// thread with the Invoke, which the handler owns and answers exactly once (it may move it to a
// worker). Plug-ins are registered in order with Builder::plugin; their set-up hooks run in that
// order on the UI thread when the loop starts, before the windows are created and before the
// application's own set-up hook. A Plugin is filled before build and never changed afterwards.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

#include "base/result.h"
#include "shell/invoke.h"

namespace shell {

class AppHandle;

using CommandHandler = std::function<void(const AppHandle& app, Invoke invoke)>;
using SetupHook = std::function<base::Status<std::string>(const AppHandle& app)>;

// Stands in init scripts for the bridge's page global ("window.@INTERNALS@.invoke(...)").
inline constexpr std::string_view kInternalsMarker = "@INTERNALS@";

struct Plugin {
  explicit Plugin(std::string plugin_name) : name(std::move(plugin_name)) {}

  std::string name;
  // Command name ("read_file") to handler.
  std::map<std::string, CommandHandler> commands;
  SetupHook setup;
  // Scripts run at document start in every page of the own origin, after the bridge. Each
  // kInternalsMarker in them becomes the name of the bridge's page global (PageNames).
  std::vector<std::string> init_scripts;
  // Managed state this plug-in brings; registered like Builder::manage before set-up.
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> state;

  Plugin& command(std::string cmd, CommandHandler handler) {
    commands.emplace(std::move(cmd), std::move(handler));
    return *this;
  }
  template <class T>
  Plugin& manage(std::shared_ptr<T> value) {
    state.emplace_back(std::type_index(typeid(T)), std::move(value));
    return *this;
  }
};

}  // namespace shell
