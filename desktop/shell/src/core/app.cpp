/*
 * Builds an application from collected parts and gives the rest of the program handles to it.
 * Builder gathers plug-ins, state, hooks and the backend, and build() checks them before it moves
 * them into one shared AppCore. App runs that core and stops its runtime at the end, while
 * AppHandle forwards calls to the same core. Work that has to happen on the UI thread goes through
 * the backend's queue.
 */
#include "shell/app.h"

#include <cstdio>
#include <cstdlib>
#include <set>

#include "app_core.h"

namespace shell {

// ---------------------------------------------------------------- AppHandle

std::optional<Window> AppHandle::window(const std::string& label) const {
  // This is a snapshot: the window can be destroyed right after the check, because the result is
  // made from the core and the label and not from the native window.
  if (!core_->has_window(label)) return std::nullopt;
  return Window(core_, label);
}

std::vector<Window> AppHandle::windows() const {
  std::vector<Window> out;
  // labels() returns a copy, so its strings can be moved out without touching the core's own list.
  for (auto& label : core_->labels()) out.emplace_back(core_, std::move(label));
  return out;
}

base::Status<Error> AppHandle::emit(const std::string& event, const nlohmann::json& payload) const {
  return core_->emit(event, payload, EventTarget::all());
}

base::Status<Error> AppHandle::emit_to(const std::string& label, const std::string& event,
                                       const nlohmann::json& payload) const {
  return core_->emit(event, payload, EventTarget::window(label));
}

base::Result<ListenerId, Error> AppHandle::listen(const std::string& event,
                                                  EventListener listener) const {
  // emit() refuses the same names, so a listener accepted under an invalid one could never be
  // called.
  if (!is_valid_event_name(event)) return base::Err(Error::invalid_event(event));
  return core_->listen_native(event, std::move(listener));
}

void AppHandle::unlisten(ListenerId id) const { core_->unlisten_native(id); }

bool AppHandle::manage_erased(std::type_index type, std::shared_ptr<void> value) const {
  // Returns false and keeps the earlier value when the type is already managed.
  return core_->manage(type, std::move(value));
}

std::shared_ptr<void> AppHandle::state_erased(std::type_index type) const {
  return core_->state(type);
}

void AppHandle::missing_state(const char* type_name) {
  std::fprintf(stderr, "state() called for an unmanaged type %s\n", type_name);
  std::abort();
}

bool AppHandle::post(std::function<void()> fn) const { return core_->backend->post(std::move(fn)); }
bool AppHandle::is_ui_thread() const { return core_->backend->on_ui_thread(); }
void AppHandle::exit(int code) const { core_->post_exit_request(code); }
void AppHandle::request_exit() const { core_->post_exit_request(std::nullopt); }
base::Result<Window, Error> AppHandle::create_window(const WindowConfig& config) const {
  auto core = core_;
  // The lambda owns copies of the core and the config, so it does not depend on this handle. Two
  // results come back nested: the outer error is from run_on_ui itself, the inner one from
  // creating the window.
  auto made = run_on_ui(
      [core, config]() -> base::Status<Error> { return core->create_window_now(config); });
  if (!made.ok()) return base::Err(std::move(made).error());
  if (!made.value().ok()) return base::Err(std::move(made).value().error());
  return Window(core_, config.label);
}
void AppHandle::notify_resumed() const { core_->post_resumed(); }
base::Runtime& AppHandle::runtime() const { return *core_->runtime; }
const PackageInfo& AppHandle::package_info() const { return core_->context.package; }
const Context& AppHandle::context() const { return core_->context; }
const AppPaths& AppHandle::paths() const { return core_->paths; }

void AppHandle::open_external(const std::string& url) const {
  // Without an opener the request is dropped silently.
  if (core_->opener) core_->opener(url);
}

// ---------------------------------------------------------------- App

App::App(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}
App::App(App&&) noexcept = default;
App& App::operator=(App&&) noexcept = default;

App::~App() {
  // Tasks hold handles of the core: stop a runtime the app made so the core can go.
  if (core_) core_->shutdown_runtime();
}

AppHandle App::handle() const { return core_->handle(); }

int App::run(RunEventHandler handler) { return core_->run(std::move(handler)); }

// ---------------------------------------------------------------- Builder

struct Builder::Parts {
  std::vector<Plugin> plugins;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states;
  SetupHook setup;
  WindowEventHandler window_events;
  WebProcessHandler web_process;
  InvokeHandler invoke;
  AssetHandler assets;
  ExternalOpener opener;
  std::unique_ptr<Backend> backend;
  std::shared_ptr<base::Runtime> runtime;
};

Builder::Builder() : parts_(std::make_unique<Parts>()) {}
// The destructor and the moves are defined here because unique_ptr needs the complete Parts type,
// which exists only in this file.
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::plugin(Plugin plugin) {
  parts_->plugins.push_back(std::move(plugin));
  return *this;
}
Builder& Builder::manage_erased(std::type_index type, std::shared_ptr<void> value) {
  parts_->states.emplace_back(type, std::move(value));
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  parts_->setup = std::move(hook);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHandler handler) {
  parts_->window_events = std::move(handler);
  return *this;
}
Builder& Builder::on_web_process_ended(WebProcessHandler handler) {
  parts_->web_process = std::move(handler);
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
  parts_->invoke = std::move(handler);
  return *this;
}
Builder& Builder::asset_handler(AssetHandler handler) {
  parts_->assets = std::move(handler);
  return *this;
}
Builder& Builder::external_opener(ExternalOpener opener) {
  parts_->opener = std::move(opener);
  return *this;
}
Builder& Builder::backend(std::unique_ptr<Backend> backend) {
  parts_->backend = std::move(backend);
  return *this;
}
Builder& Builder::runtime(std::shared_ptr<base::Runtime> runtime) {
  parts_->runtime = std::move(runtime);
  return *this;
}

// All checks come before the first move out of parts_, so a failed build leaves the collected
// parts in place. A successful one takes the backend with it, and a second call then ends with "no
// backend given".
base::Result<App, Error> Builder::build(Context context) {
  auto config_error = [](std::string message) {
    return base::Err(Error(Error::Kind::config, std::move(message)));
  };
  if (!parts_->backend) return config_error("no backend given");
  if (context.package.identifier.empty()) return config_error("the package identifier is empty");
  if (!is_valid_page_names(context.pages)) {
    return config_error("invalid page names: scheme \"" + context.pages.scheme + "\", bridge \"" +
                        context.pages.bridge + "\"");
  }
  std::set<std::string> labels;
  for (const auto& window : context.windows) {
    if (!is_valid_window_label(window.label)) {
      return config_error("invalid window label: " + window.label);
    }
    // The label is the key of the core's window map, so it has to be unique. Windows that are
    // configured but not created at start are checked as well.
    if (!labels.insert(window.label).second) {
      return config_error("duplicate window label: " + window.label);
    }
  }
  // The three names belong to the plug-ins that register_builtins() adds. Routing stops at the
  // first plug-in with a matching name, so a second one could never be reached.
  std::set<std::string> names{"event", "app", "window"};
  for (const auto& plugin : parts_->plugins) {
    if (!names.insert(plugin.name).second) {
      return config_error("duplicate plug-in name: " + plugin.name);
    }
  }

  auto core = std::make_shared<detail::AppCore>();
  // Reads the identifier, so it has to stay ahead of the move of the context.
  core->paths = AppPaths::for_identifier(context.package.identifier);
  core->context = std::move(context);
  // Must come before register_builtins(), which inserts into this vector; assigning afterwards
  // would discard the built-in plug-ins.
  core->plugins = std::move(parts_->plugins);
  core->register_builtins();
  core->setup_hook = std::move(parts_->setup);
  core->window_event_handler = std::move(parts_->window_events);
  core->web_process_handler = std::move(parts_->web_process);
  core->invoke_handler = std::move(parts_->invoke);
  core->asset_handler = std::move(parts_->assets);
  core->opener = std::move(parts_->opener);
  core->backend = std::move(parts_->backend);
  // Must be read before the next line empties parts_->runtime. Otherwise a runtime supplied by the
  // caller would count as owned and be shut down with the app.
  core->owns_runtime = !parts_->runtime;
  core->runtime = parts_->runtime ? std::move(parts_->runtime) : std::make_shared<base::Runtime>();
  // manage() keeps the first value of a type, so state given to the builder takes precedence over
  // state of the same type that a plug-in brings.
  for (auto& [type, value] : parts_->states) core->manage(type, std::move(value));
  for (auto& plugin : core->plugins) {
    for (auto& [type, value] : plugin.state) core->manage(type, value);
  }
  return App(std::move(core));
}

}  // namespace shell
