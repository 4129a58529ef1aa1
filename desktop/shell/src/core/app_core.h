// AppCore: the shared heart of one application: configuration, plug-ins, managed state, the
// windows, the listener registries, and the routing of page invokes. Private to the shell.
//
// Members are grouped by how they are shared:
//  - constant after build: everything set by Builder::build (context, hooks, plug-ins, backend
//    pointer, runtime, paths);
//  - UI thread only: windows_, run state;
//  - guarded by their mutexes: states_, labels_, listeners.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <typeindex>
#include <vector>

#include "base/thread_annotations.h"
#include "shell/app.h"
#include "shell/backend.h"

namespace shell::detail {

// The document-start script that gives a page of the own origin its bridge objects, under the
// application's names.
std::string bridge_script(const std::string& label, const PageNames& names);
// The document-start script that marks the root element of a page of the own origin with the
// opaque-window attribute: its window was asked to be transparent but shows no alpha.
std::string opaque_window_script(const PageNames& names);
// `script` with every `marker` replaced by `value`.
std::string fill_marker(std::string script, std::string_view marker, const std::string& value);
// The JSON text handed to a page (ASCII only, invalid UTF-8 replaced).
std::string to_page_json(const nlohmann::json& value);
std::string to_page_json_in_order(const nlohmann::ordered_json& value);
// The envelope of one answer as the page's bridge reads it: {"ok": true, "value": ...} or
// {"ok": false, "error": ...}; an answer given in order keeps its keys' order.
nlohmann::ordered_json page_answer(const InvokeResponse& response);

class AppCore : public BackendHost, public std::enable_shared_from_this<AppCore> {
 public:
  // --- constant after build ---
  Context context;
  AppPaths paths;
  std::vector<Plugin> plugins;  // built-ins first, then registration order
  SetupHook setup_hook;
  WindowEventHandler window_event_handler;
  WebProcessHandler web_process_handler;
  InvokeHandler invoke_handler;
  AssetHandler asset_handler;
  ExternalOpener opener;
  std::unique_ptr<Backend> backend;
  std::shared_ptr<base::Runtime> runtime;
  bool owns_runtime = false;

  AppHandle handle() { return AppHandle(shared_from_this()); }

  // Managed state.
  bool manage(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<void> state(std::type_index type) const;

  // Windows. `labels` any thread; `find` UI thread only.
  std::vector<std::string> labels() const;
  bool has_window(const std::string& label) const;
  WindowBackend* find(const std::string& label);

  // Runs `f(WindowBackend&)` on the UI thread for window `label`, waiting for the result.
  template <class F>
  auto with_window(const std::string& label, F f)
      -> base::Result<std::invoke_result_t<F, WindowBackend&>, Error> {
    using R = std::invoke_result_t<F, WindowBackend&>;
    auto result = handle().run_on_ui([this, &label, &f]() -> base::Result<R, Error> {
      WindowBackend* window = find(label);
      if (!window) return base::Err(Error::window_not_found(label));
      if constexpr (std::is_void_v<R>) {
        f(*window);
        return base::Result<void, Error>();
      } else {
        return f(*window);
      }
    });
    if (!result.ok()) return base::Err(std::move(result).error());
    return std::move(result).value();
  }

  // Events.
  base::Status<Error> emit(const std::string& event, const nlohmann::json& payload,
                           const EventTarget& target);
  ListenerId listen_native(const std::string& event, EventListener listener);
  void unlisten_native(ListenerId id);

  // Exit, from any thread (the request itself is handled on the UI thread).
  void post_exit_request(std::optional<int> code);
  // On the UI thread: creates and records a window after start-up.
  base::Status<Error> create_window_now(const WindowConfig& config);
  void post_resumed();

  int run(RunEventHandler handler);
  void shutdown_runtime();

  // --- BackendHost ---
  void page_invoke(const std::string& label, const std::string& page_url, PageMessage message,
                   std::function<void(InvokeResponse)> reply) override;
  AssetResponse asset_request(const AssetRequest& request) override;
  void window_event(const std::string& label, WindowEvent& event) override;
  void page_loaded(const std::string& label) override;
  void external_navigation(const std::string& label, const std::string& url) override;
  std::vector<std::string> page_scripts(const std::string& label) override;
  void web_process_ended() override;
  void color_scheme_changed() override;
  const Context& app_context() const override { return context; }
  std::filesystem::path web_data_dir() const override { return paths.data / "webkit"; }
  std::filesystem::path web_cache_dir() const override { return paths.cache / "webkit"; }

 private:
  struct PageListener {
    std::string label;
    std::string event;
    ListenerId id;
    std::uint64_t handler;
    // The shortest time between two deliveries the page asked for (zero: every emission); an
    // emission sooner than that after the last one delivered is not delivered to it.
    std::chrono::milliseconds spacing{0};
    std::optional<std::chrono::steady_clock::time_point> last_delivery{};
  };
  struct NativeListener {
    std::string event;
    EventListener fn;
  };

  void route(Invoke invoke);
  void deliver_to_pages(const std::string& event, const nlohmann::json& payload,
                        const EventTarget& target, const std::vector<ListenerId>& spaced_due);
  void handle_exit_request(std::optional<int> code);
  void finish(int code);
  void builtin_listen(Invoke invoke);
  void builtin_unlisten(Invoke invoke);
  void builtin_emit(Invoke invoke, bool to_label);
  void register_builtins();
  friend class ::shell::Builder;

  mutable base::SharedMutex states_mutex_;
  std::map<std::type_index, std::shared_ptr<void>> states_ GUARDED_BY(states_mutex_);

  mutable base::Mutex labels_mutex_;
  std::vector<std::string> labels_ GUARDED_BY(labels_mutex_);  // creation order

  base::Mutex listeners_mutex_;
  std::map<ListenerId, NativeListener> native_listeners_ GUARDED_BY(listeners_mutex_);
  std::vector<PageListener> page_listeners_ GUARDED_BY(listeners_mutex_);
  ListenerId next_listener_ GUARDED_BY(listeners_mutex_) = 1;

  // --- UI thread only ---
  std::map<std::string, std::unique_ptr<WindowBackend>> windows_;
  // Destroyed windows, freed on a later turn of the loop (never inside their own destroy).
  std::vector<std::unique_ptr<WindowBackend>> graveyard_;
  RunEventHandler run_handler_;
  bool started_ = false;
  bool ending_ = false;
  int exit_code_ = 0;
};

}  // namespace shell::detail
