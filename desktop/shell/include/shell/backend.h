// The seam between the shell core and a windowing backend (GTK + WebKitGTK, or the headless
// twin used by tests). Applications pick a backend (shell::gtk::make_backend() or
// shell::headless::make_backend()) and hand it to Builder::backend; only backends implement
// these interfaces.
//
// Threads: `Backend::post` may be called from any thread. Everything else of Backend and every
// WindowBackend method is called on the UI thread only (the thread running Backend::run), and
// the backend calls BackendHost on the UI thread only.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/context.h"
#include "shell/events.h"
#include "shell/invoke.h"
#include "shell/protocol.h"
#include "shell/window.h"

namespace shell {

// An invoke as the page sent it, before routing.
struct PageMessage {
  std::string command;
  InvokePayload payload = nlohmann::json::object();
  std::map<std::string, std::string> headers;
};

// The largest invoke text a page may send; longer ones are refused before they are parsed.
inline constexpr std::size_t kMaxPageMessageBytes = 4u << 20;

// The marker in page scripts that a backend able to tell frames apart replaces with a random
// key of its window; only the bridge of the window's main frame holds it.
inline constexpr std::string_view kFrameKeyMarker = "@FRAME_KEY@";

// The invokes of one message of the bridge: one, or the JSON array of several (`batch`),
// answered together.
struct PageMessages {
  std::vector<PageMessage> messages;
  bool batch = false;
};

// Decodes one message of the bridge: one invoke text ({cmd, key, payload | bytes (base64),
// headers}), or a non-empty JSON array of them. With a non-empty `frame_key`, an invoke whose
// "key" differs is refused. One invalid invoke or foreign key refuses the whole message. The
// error is the text the page's promise rejects with.
base::Result<PageMessages, std::string> decode_page_messages(std::string_view raw,
                                                             std::string_view frame_key);

// Implemented by the shell core.
class BackendHost {
 public:
  virtual ~BackendHost() = default;
  // A page of window `label`, currently showing `page_url`, sent an invoke. `reply` must be
  // called on the UI thread, exactly once; the core guarantees that.
  virtual void page_invoke(const std::string& label, const std::string& page_url,
                           PageMessage message, std::function<void(InvokeResponse)> reply) = 0;
  // A request for a resource of the own origin.
  virtual AssetResponse asset_request(const AssetRequest& request) = 0;
  // A window event; for close_requested the backend closes the window unless prevented.
  virtual void window_event(const std::string& label, WindowEvent& event) = 0;
  // A window began showing a new document: its page listeners are dropped.
  virtual void page_loaded(const std::string& label) = 0;
  // A navigation of window `label` to another origin was cancelled.
  virtual void external_navigation(const std::string& label, const std::string& url) = 0;
  // The scripts to run at document start in a page of the own origin of window `label`.
  virtual std::vector<std::string> page_scripts(const std::string& label) = 0;
  // The web process that renders the windows' pages ended without being asked to (a crash,
  // the memory limit). Raised once per ended process, however many windows it served; the
  // host reloads every window.
  virtual void web_process_ended() = 0;
  // The colour scheme the pages follow may have changed: the host tells every window's page
  // (kColorSchemeChangedEvent). Raised after the engine has been given the new scheme.
  virtual void color_scheme_changed() = 0;
  // What the application was built with (its name and default window icon).
  virtual const Context& app_context() const = 0;
  // Where the web engine keeps its own data (storage, cookies) and its cache: folders inside
  // the application's data and cache folders.
  virtual std::filesystem::path web_data_dir() const = 0;
  virtual std::filesystem::path web_cache_dir() const = 0;
};

// Routes the invokes of one batch through `host` (each as BackendHost::page_invoke) and calls
// `reply` once, on the UI thread, with their answers in order when the last one has come.
void page_invoke_all(BackendHost& host, const std::string& label, const std::string& page_url,
                     std::vector<PageMessage> messages,
                     std::function<void(std::vector<InvokeResponse>)> reply);

class WindowBackend {
 public:
  virtual ~WindowBackend() = default;

  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void unminimize() = 0;
  virtual void minimize() = 0;
  virtual void set_focus() = 0;
  // Raises close_requested through the host; closes unless prevented.
  virtual void request_close() = 0;
  // Destroys the window without asking (shutdown); raises destroyed.
  virtual void destroy() = 0;

  virtual bool is_visible() = 0;
  virtual bool is_focused() = 0;
  virtual bool is_minimized() = 0;
  virtual WindowFlags flags() = 0;
  virtual std::string title() = 0;
  virtual void set_title(const std::string& title) = 0;
  virtual PhysicalPosition outer_position() = 0;
  virtual PhysicalSize outer_size() = 0;
  virtual PhysicalSize inner_size() = 0;
  virtual double scale_factor() = 0;
  virtual void set_position(const Position& position) = 0;
  virtual void set_size(const Size& size) = 0;
  virtual void set_always_on_top(bool on_top) = 0;
  // Moves the window with the pointer while the primary button stays pressed (frameless
  // windows' drag regions); nothing when the button is not down.
  virtual void start_dragging() = 0;
  // Maximizes a resizable window, or restores a maximized one.
  virtual void toggle_maximize() = 0;
  virtual bool is_maximized() = 0;
  virtual std::optional<Monitor> current_monitor() = 0;

  virtual void reload() = 0;
  virtual void eval(const std::string& script) = 0;
  virtual std::string url() = 0;
  // See Window::is_page_loaded. False from the moment a load is asked for (or a held first
  // load waits) until that load has ended.
  virtual bool is_page_loaded() = 0;
  // Hands one event to the page: `event_json` is the JSON-encoded delivery
  // {"event", "id", "handler", "payload"}; the backend passes it to the page's dispatcher
  // without adding anything else to the script, and only to a page of the own origin.
  virtual void deliver(const std::string& event_json) = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // Called once, on the thread that then calls run().
  virtual base::Status<Error> init(BackendHost& host) = 0;
  virtual base::Result<std::unique_ptr<WindowBackend>, Error> create_window(
      const WindowConfig& config, const std::string& url) = 0;
  // Runs the loop until quit().
  virtual void run() = 0;
  virtual void quit() = 0;
  // Queues `fn` for the UI thread (always later, never inline). Returns false once the loop has
  // ended; `fn` is then destroyed without running. Any thread.
  virtual bool post(std::function<void()> fn) = 0;
  virtual bool on_ui_thread() const = 0;

  virtual std::vector<Monitor> monitors() = 0;
  virtual std::optional<Monitor> primary_monitor() = 0;
};

}  // namespace shell
