// The application framework: Builder assembles plug-ins, managed state and hooks; App runs the
// event loop; AppHandle is the copyable handle every command, task and hook reaches the app by.
//
// Start-up order inside App::run, all on the calling (UI) thread:
//   1. the backend starts; 2. the plug-ins' set-up hooks run in registration order;
//   3. the windows of the Context whose `create` is set are created in table order;
//   4. the set-up hook runs once; 5. the run-event handler sees `ready`; 6. the loop runs.
// A failing set-up hook (plug-in or application) is fatal: "Failed to setup app: {}" goes to
// standard error and run returns 1 without a ready event.
//
// Exit: AppHandle::exit(code) and request_exit() raise `exit_requested` (with and without a
// code); the destruction of the last window raises it without a code. Unless the run-event
// handler prevents it, the windows are destroyed, `exit` is delivered and run returns the code
// (0 when none was given).
//
// Thread-safety: AppHandle and Window may be used from any thread (see each method). Handlers
// registered here are called on the UI thread, except native event listeners, which run on the
// thread that emits.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <typeindex>
#include <vector>

#include "base/result.h"
#include "base/runtime.h"
#include "shell/backend.h"
#include "shell/context.h"
#include "shell/error.h"
#include "shell/events.h"
#include "shell/invoke.h"
#include "shell/plugin.h"
#include "shell/protocol.h"
#include "shell/window.h"

namespace shell {

namespace detail {
class AppCore;
}

// The application's own directories, derived from the identifier under the XDG base
// directories ($XDG_DATA_HOME, $XDG_CONFIG_HOME, $XDG_CACHE_HOME, defaulting to ~/.local/share,
// ~/.config, ~/.cache) and the user's download folder ($XDG_DOWNLOAD_DIR, else ~/Downloads).
struct AppPaths {
  std::filesystem::path data;        // $XDG_DATA_HOME/<identifier>
  std::filesystem::path local_data;  // same as data on Linux
  std::filesystem::path config;      // $XDG_CONFIG_HOME/<identifier>
  std::filesystem::path cache;       // $XDG_CACHE_HOME/<identifier>
  std::filesystem::path log;         // <data>/logs
  std::filesystem::path download;

  // `getenv` defaults to std::getenv; tests pass their own.
  static AppPaths for_identifier(const std::string& identifier,
                                 const std::function<const char*(const char*)>& getenv = nullptr);
};

using ListenerId = std::uint64_t;
// A native listener: gets the payload of every emission of its event name, from the native
// side or from a page, whatever the target.
using EventListener = std::function<void(const nlohmann::json& payload)>;

class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}

  // The window with this label, if it exists now. Any thread.
  std::optional<Window> window(const std::string& label) const;
  // Every window, in creation order. Any thread.
  std::vector<Window> windows() const;
  // Creates a window after start-up (one that was destroyed, say) from `config`, showing its
  // page like the windows of the Context; `config.create` is not looked at. Fails when a
  // window of that label exists, when the loop has ended, or with the backend's error. Runs on
  // the UI thread and waits there; any thread.
  base::Result<Window, Error> create_window(const WindowConfig& config) const;

  // Emits to every window and every native listener. The name must pass is_valid_event_name.
  // Any thread; pages receive the event later, on the UI thread.
  base::Status<Error> emit(const std::string& event, const nlohmann::json& payload) const;
  // Emits to the windows labelled `label` only (and the native listeners).
  base::Status<Error> emit_to(const std::string& label, const std::string& event,
                              const nlohmann::json& payload) const;
  base::Result<ListenerId, Error> listen(const std::string& event, EventListener listener) const;
  void unlisten(ListenerId id) const;

  // Managed state, by type. `manage` answers false (and keeps the old value) when a value of
  // that type is already managed. Any thread.
  template <class T>
  bool manage(std::shared_ptr<T> value) const {
    return manage_erased(std::type_index(typeid(T)), std::move(value));
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    return std::static_pointer_cast<T>(state_erased(std::type_index(typeid(T))));
  }
  // Precondition: a T is managed (aborts with a message otherwise).
  template <class T>
  T& state() const {
    auto value = try_state<T>();
    if (!value) missing_state(typeid(T).name());
    return *value;
  }

  // Queues `fn` for the UI thread. False when the loop has ended (`fn` is dropped). Any thread.
  bool post(std::function<void()> fn) const;
  bool is_ui_thread() const;

  // Runs `fn` on the UI thread and waits for its result: inline on the UI thread, otherwise
  // posted while the caller blocks. Error::ui_thread_gone when the loop has ended before `fn`
  // ran. The caller must hold no lock that UI-thread code may take.
  template <class F>
  auto run_on_ui(F fn) const -> base::Result<std::invoke_result_t<F>, Error> {
    using R = std::invoke_result_t<F>;
    if constexpr (std::is_void_v<R>) {
      auto wrapped = run_on_ui([f = std::move(fn)]() mutable {
        f();
        return true;
      });
      if (!wrapped.ok()) return base::Err(std::move(wrapped).error());
      return base::Result<void, Error>();
    } else {
      if (is_ui_thread()) return fn();
      auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
      auto future = task->get_future();
      // The queue holds the only reference: when the loop ends before running it, dropping the
      // closure breaks the promise and the wait below ends instead of hanging.
      if (!post([task = std::move(task)] { (*task)(); })) return base::Err(Error::ui_thread_gone());
      try {
        return future.get();
      } catch (const std::future_error&) {
        return base::Err(Error::ui_thread_gone());
      }
    }
  }

  // Asks the loop to end with `code`: raises exit_requested with the code.
  void exit(int code) const;
  // Asks the loop to end without a code: raises exit_requested without one.
  void request_exit() const;
  // Tells the application that the system woke from sleep: raises `resumed` once on the UI
  // thread, after the ready event; dropped once an exit has begun. Any thread. The shell does
  // not watch the system itself; the application's platform layer calls this.
  void notify_resumed() const;

  base::Runtime& runtime() const;
  const PackageInfo& package_info() const;
  const Context& context() const;
  const AppPaths& paths() const;
  // Hands `url` to the application's external opener (the user's browser). Any thread.
  void open_external(const std::string& url) const;

  const std::shared_ptr<detail::AppCore>& core() const { return core_; }

 private:
  bool manage_erased(std::type_index type, std::shared_ptr<void> value) const;
  std::shared_ptr<void> state_erased(std::type_index type) const;
  [[noreturn]] static void missing_state(const char* type_name);

  std::shared_ptr<detail::AppCore> core_;
};

// The application's command handler: called on the UI thread for every invoke whose name has
// no "plugin:" prefix. Return true to take the call (move the Invoke out and answer it, now or
// later); return false to decline, and the shell rejects it with not_found_text.
using InvokeHandler = std::function<bool(const AppHandle& app, Invoke& invoke)>;
using WindowEventHandler = std::function<void(const Window& window, WindowEvent& event)>;
using RunEventHandler = std::function<void(const AppHandle& app, RunEvent& event)>;
// Called on the UI thread after the shared web process ended unexpectedly and every window
// has been asked to reload its page.
using WebProcessHandler = std::function<void(const AppHandle& app)>;

class App {
 public:
  App(App&&) noexcept;
  App& operator=(App&&) noexcept;
  ~App();

  AppHandle handle() const;
  // Runs the start-up steps and the loop on the calling thread, which becomes the UI thread.
  // Returns the exit code. Call at most once.
  int run(RunEventHandler handler = {});

 private:
  friend class Builder;
  explicit App(std::shared_ptr<detail::AppCore> core);
  std::shared_ptr<detail::AppCore> core_;
};

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  // Registers a plug-in; order is kept. Two plug-ins of one name fail the build.
  Builder& plugin(Plugin plugin);
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    return manage_erased(std::type_index(typeid(T)), std::move(value));
  }
  Builder& setup(SetupHook hook);
  Builder& on_window_event(WindowEventHandler handler);
  // The hook for the application's own recovery after the web process ended (the shell has
  // already reloaded every window when it runs).
  Builder& on_web_process_ended(WebProcessHandler handler);
  Builder& invoke_handler(InvokeHandler handler);
  // Serves the own origin; without one a small built-in page is served.
  Builder& asset_handler(AssetHandler handler);
  // Opens links of other origins; without one they are only logged.
  Builder& external_opener(ExternalOpener opener);
  Builder& backend(std::unique_ptr<Backend> backend);
  // The runtime for tasks; by default one is created (base::Runtime defaults).
  Builder& runtime(std::shared_ptr<base::Runtime> runtime);

  // Fails with Error::Kind::config on a missing backend, an empty identifier, duplicate or
  // invalid window labels, or duplicate plug-in names (also against the built-in plug-ins:
  // "event" listen/unlisten/emit/emit_to, "app" version/name/identifier, and "window"
  // start_dragging/internal_toggle_maximize for drag regions).
  base::Result<App, Error> build(Context context);

 private:
  Builder& manage_erased(std::type_index type, std::shared_ptr<void> value);
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace shell
