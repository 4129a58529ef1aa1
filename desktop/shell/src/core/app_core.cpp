/*
 * Runs the application: it owns the windows, routes page commands, distributes events and controls
 * start and exit. A page message enters at page_invoke, passes an origin check, and is routed to a
 * plug-in command or the app's invoke handler, whose answer is delivered on the UI thread. Events
 * go straight to native listeners on the emitting thread and to page listeners through a posted
 * task. Managed state, labels and listeners have locks of their own, while the window map has none
 * and belongs to the UI thread. run() performs the startup steps in a fixed order, and finish()
 * ends the loop.
 */
#include "app_core.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <exception>

#include "base/log.h"

namespace shell::detail {

namespace {

constexpr std::string_view kLog = "shell::app";
constexpr std::string_view kPluginPrefix = "plugin:";
// The longest delivery spacing a page listener may ask for.
constexpr std::uint64_t kMaxListenerSpacingMs = 60'000;

constexpr const char* kBuiltinPage =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title></title></head>"
    "<body></body></html>";

}  // namespace

// ---------------------------------------------------------------- state

bool AppCore::manage(std::type_index type, std::shared_ptr<void> value) {
  base::WriterLock lock(states_mutex_);
  // emplace does not replace an existing entry, so a value once managed stays for the life of the
  // map and false reports the duplicate.
  return states_.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> AppCore::state(std::type_index type) const {
  base::ReaderLock lock(states_mutex_);
  auto it = states_.find(type);
  return it == states_.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------- windows

std::vector<std::string> AppCore::labels() const {
  // Returns a copy, so callers can loop over it while windows are created or destroyed.
  base::MutexLock lock(labels_mutex_);
  return labels_;
}

bool AppCore::has_window(const std::string& label) const {
  base::MutexLock lock(labels_mutex_);
  return std::find(labels_.begin(), labels_.end(), label) != labels_.end();
}

// windows_ is read without a lock, so this belongs on the UI thread; other threads ask
// has_window() instead. The pointer is valid only until the window is destroyed and its graveyard
// entry cleared.
WindowBackend* AppCore::find(const std::string& label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

// ---------------------------------------------------------------- events

base::Status<Error> AppCore::emit(const std::string& event, const nlohmann::json& payload,
                                  const EventTarget& target) {
  if (!is_valid_event_name(event)) return base::Err(Error::invalid_event(event));
  // Callbacks are copied under the lock and called after it is released, so a listener may itself
  // emit, listen or unlisten without deadlocking.
  std::vector<EventListener> natives;
  bool page_listens = false;
  // The listeners with a spacing whose spacing has passed: this emission is theirs.
  std::vector<ListenerId> spaced_due;
  {
    base::MutexLock lock(listeners_mutex_);
    for (const auto& [id, listener] : native_listeners_) {
      // The target is not looked at here: native listeners receive an emission even when it is
      // addressed to a single window.
      if (listener.event == event) natives.push_back(listener.fn);
    }
    const auto now = std::chrono::steady_clock::now();
    for (auto& l : page_listeners_) {
      if (l.event != event || (target.label && *target.label != l.label)) continue;
      if (l.spacing.count() == 0) {
        page_listens = true;
        continue;
      }
      // An emission that comes too early is dropped for this listener, not kept for later. With a
      // spacing of 100 ms and a delivery at 0, one at 40 ms is skipped and one at 100 ms goes
      // through, because 100 < 100 is false.
      if (l.last_delivery && now - *l.last_delivery < l.spacing) continue;
      // The time is taken when the emission is claimed, still under the lock, so two threads
      // emitting at once cannot both claim the same interval.
      l.last_delivery = now;
      spaced_due.push_back(l.id);
      page_listens = true;
    }
  }
  for (const auto& fn : natives) {
    try {
      // An exception is contained per listener, so the remaining listeners and the pages still get
      // the event.
      fn(payload);
    } catch (const std::exception& e) {
      base::log::error(kLog, "listener of {} failed: {}", event, e.what());
    }
  }
  // No page listens, or only listeners whose spacing has not passed (a frequent event such as
  // a level while every window that shows it is hidden): the UI thread is not woken for
  // nothing. A listener that registers meanwhile receives the next emission.
  if (!page_listens) return base::ok();
  auto self = shared_from_this();
  // The task runs after emit() may have returned, so it holds copies of its arguments and a
  // reference that keeps the core alive.
  backend->post([self, event, payload, target, spaced_due = std::move(spaced_due)] {
    self->deliver_to_pages(event, payload, target, spaced_due);
  });
  return base::ok();
}

void AppCore::deliver_to_pages(const std::string& event, const nlohmann::json& payload,
                               const EventTarget& target,
                               const std::vector<ListenerId>& spaced_due) {
  // The list is read again on the UI thread, so a page that has stopped listening since the
  // emission gets nothing. Listeners are copied so that the lock is not held while the backend
  // delivers.
  std::vector<PageListener> matching;
  {
    base::MutexLock lock(listeners_mutex_);
    for (const auto& listener : page_listeners_) {
      if (listener.event != event) continue;
      if (target.label && *target.label != listener.label) continue;
      // A listener with a spacing takes part only if this very emission claimed its interval;
      // otherwise emissions already queued would slip past the limit.
      if (listener.spacing.count() != 0 &&
          std::find(spaced_due.begin(), spaced_due.end(), listener.id) == spaced_due.end()) {
        continue;
      }
      matching.push_back(listener);
    }
  }
  for (const auto& listener : matching) {
    WindowBackend* window = find(listener.label);
    // The window may have been closed between the copy of the list and this lookup.
    if (!window) continue;
    nlohmann::json delivery = {
        {"event", event}, {"id", listener.id}, {"handler", listener.handler}, {"payload", payload}};
    window->deliver(to_page_json(delivery));
  }
}

ListenerId AppCore::listen_native(const std::string& event, EventListener listener) {
  base::MutexLock lock(listeners_mutex_);
  // Native and page listeners draw from one counter, so an id is never shared between the two
  // lists.
  ListenerId id = next_listener_++;
  native_listeners_.emplace(id, NativeListener{event, std::move(listener)});
  return id;
}

void AppCore::unlisten_native(ListenerId id) {
  base::MutexLock lock(listeners_mutex_);
  // An emission that has already copied the callback can still call it once after this returns.
  native_listeners_.erase(id);
}

// ---------------------------------------------------------------- built-in plug-ins

void AppCore::register_builtins() {
  // The commands capture a plain this because the core owns the plug-ins that hold them; a shared
  // pointer here would form a cycle and the core would never be freed.
  Plugin event("event");
  event.command("listen",
                [this](const AppHandle&, Invoke invoke) { builtin_listen(std::move(invoke)); });
  event.command("unlisten",
                [this](const AppHandle&, Invoke invoke) { builtin_unlisten(std::move(invoke)); });
  event.command(
      "emit", [this](const AppHandle&, Invoke invoke) { builtin_emit(std::move(invoke), false); });
  event.command("emit_to",
                [this](const AppHandle&, Invoke invoke) { builtin_emit(std::move(invoke), true); });

  Plugin app("app");
  app.command("version", [this](const AppHandle&, Invoke invoke) {
    invoke.responder.resolve(context.package.version);
  });
  app.command("name", [this](const AppHandle&, Invoke invoke) {
    invoke.responder.resolve(context.package.name);
  });
  app.command("identifier", [this](const AppHandle&, Invoke invoke) {
    invoke.responder.resolve(context.package.identifier);
  });
  // The two window commands the bridge's drag regions issue.
  Plugin window("window");
  window.command("start_dragging", [this](const AppHandle&, Invoke invoke) {
    // A window that is already gone is no error: the command still resolves with null.
    if (WindowBackend* w = find(invoke.window_label)) w->start_dragging();
    invoke.responder.resolve(nullptr);
  });
  window.command("internal_toggle_maximize", [this](const AppHandle&, Invoke invoke) {
    if (WindowBackend* w = find(invoke.window_label)) w->toggle_maximize();
    invoke.responder.resolve(nullptr);
  });
  // Inserting at the front reverses the order, so the list begins with event, app, window,
  // followed by the plug-ins from the builder.
  plugins.insert(plugins.begin(), std::move(window));
  plugins.insert(plugins.begin(), std::move(app));
  plugins.insert(plugins.begin(), std::move(event));
}

void AppCore::builtin_listen(Invoke invoke) {
  auto event = arg<std::string>(invoke, "event");
  if (!event.ok()) return void(invoke.responder.reject(event.error()));
  auto handler = arg<std::uint64_t>(invoke, "handler");
  if (!handler.ok()) return void(invoke.responder.reject(handler.error()));
  if (!is_valid_event_name(*event)) {
    return void(invoke.responder.reject(Error::invalid_event(*event).to_string()));
  }
  // "spacingMs": deliver at most one emission in that time (a meter that steps ten times a
  // second need not be woken for a level thirty times a second).
  auto spacing = arg<std::optional<std::uint64_t>>(invoke, "spacingMs");
  if (!spacing.ok()) return void(invoke.responder.reject(spacing.error()));
  // A missing spacing counts as 0, which means every emission is delivered. 60000 is still
  // accepted, 60001 is rejected.
  if (spacing->value_or(0) > kMaxListenerSpacingMs) {
    return void(invoke.responder.reject(invalid_argument_text(
        invoke.command, "spacingMs", fmt::format("at most {} expected", kMaxListenerSpacingMs))));
  }
  // The page may name a listener target; a page listener gets every emission that reaches its
  // window, so the target does not narrow it further.
  ListenerId id;
  {
    base::MutexLock lock(listeners_mutex_);
    id = next_listener_++;
    // The label comes from the invoke, not from the page's arguments, so a page can only register
    // listeners for its own window.
    PageListener listener{invoke.window_label, *event, id, *handler};
    listener.spacing = std::chrono::milliseconds(spacing->value_or(0));
    page_listeners_.push_back(std::move(listener));
  }
  invoke.responder.resolve(id);
}

void AppCore::builtin_unlisten(Invoke invoke) {
  auto event = arg<std::string>(invoke, "event");
  if (!event.ok()) return void(invoke.responder.reject(event.error()));
  auto id = arg<std::uint64_t>(invoke, "eventId");
  if (!id.ok()) return void(invoke.responder.reject(id.error()));
  {
    base::MutexLock lock(listeners_mutex_);
    // Id, label and event must all agree, which keeps a page from removing another window's
    // listener. An unknown id changes nothing and the call still resolves.
    std::erase_if(page_listeners_, [&](const PageListener& l) {
      return l.id == *id && l.label == invoke.window_label && l.event == *event;
    });
  }
  invoke.responder.resolve(nullptr);
}

void AppCore::builtin_emit(Invoke invoke, bool to_label) {
  auto event = arg<std::string>(invoke, "event");
  if (!event.ok()) return void(invoke.responder.reject(event.error()));
  // The payload is optional; when it is absent the event carries null.
  auto payload = arg<std::optional<nlohmann::json>>(invoke, "payload");
  if (!payload.ok()) return void(invoke.responder.reject(payload.error()));
  EventTarget target = EventTarget::all();
  if (to_label) {
    auto raw = arg<nlohmann::json>(invoke, "target");
    if (!raw.ok()) return void(invoke.responder.reject(raw.error()));
    // {"kind": "AnyLabel", "label": L}, or the bare label text.
    const nlohmann::json& t = *raw;
    if (t.is_string()) {
      target = EventTarget::window(t.get<std::string>());
    } else if (t.is_object() && t.value("kind", "") == "AnyLabel" && t.contains("label") &&
               t["label"].is_string()) {
      target = EventTarget::window(t["label"].get<std::string>());
    } else if (t.is_object() && t.value("kind", "") == "Any") {
      target = EventTarget::all();
    } else {
      return void(invoke.responder.reject(
          invalid_argument_text(invoke.command, "target", "expected a window label target")));
    }
  }
  // This is the same emit() that native code uses, so an event raised by a page also reaches the
  // native listeners.
  auto status = emit(*event, payload->value_or(nullptr), target);
  if (!status.ok()) return void(invoke.responder.reject(status.error().to_string()));
  invoke.responder.resolve(nullptr);
}

// ---------------------------------------------------------------- routing

void AppCore::page_invoke(const std::string& label, const std::string& page_url,
                          PageMessage message, std::function<void(InvokeResponse)> reply) {
  // route() checks access with the local execution context, and that is only right because pages
  // of another origin are turned away here first.
  if (!is_own_origin(page_url, context.pages.origin())) {
    base::log::warn(kLog, "refused an invoke of {} from a page of another origin in window {}",
                    message.command, label);
    reply(InvokeResponse::rejected("Pages of another origin cannot invoke commands"));
    return;
  }
  auto self = shared_from_this();
  Invoke invoke;
  invoke.command = message.command;
  invoke.payload = std::move(message.payload);
  invoke.headers = std::move(message.headers);
  invoke.window_label = label;
  // The answer may come from any thread; it is delivered on the UI thread.
  auto deliver = std::make_shared<std::function<void(InvokeResponse)>>(std::move(reply));
  // On the UI thread the reply is called at once, from elsewhere it is posted. The captured core
  // stays alive for as long as the responder is held, so a late answer still finds its backend.
  invoke.responder = Responder(message.command, [self, deliver](InvokeResponse response) {
    if (self->backend->on_ui_thread()) {
      (*deliver)(std::move(response));
    } else {
      self->backend->post(
          [deliver, r = std::move(response)]() mutable { (*deliver)(std::move(r)); });
    }
  });
  route(std::move(invoke));
}

void AppCore::route(Invoke invoke) {
  // A copy, because invoke is moved into the plug-in command while the name is still needed for
  // the log and the string views below.
  const std::string command = invoke.command;
  AppHandle app = handle();
  if (std::string_view(command).substr(0, kPluginPrefix.size()) == kPluginPrefix) {
    // The window label also serves as the webview label. Access is decided before the command is
    // looked up, so a refused command gets the same text whether or not it exists.
    auto grant = context.access.check(command, invoke.window_label, invoke.window_label,
                                      ExecutionContext::local);
    if (!grant) return void(invoke.responder.reject(acl_refusal_text(command)));
    std::string_view rest = std::string_view(command).substr(kPluginPrefix.size());
    // For "plugin:event|listen" the rest is "event|listen" and the bar is at 5, which gives
    // plug-in "event" and command "listen".
    auto bar = rest.find('|');
    if (bar == std::string_view::npos)
      return void(invoke.responder.reject(not_found_text(command)));
    std::string_view plugin_name = rest.substr(0, bar);
    std::string cmd(rest.substr(bar + 1));
    for (const auto& plugin : plugins) {
      if (plugin.name != plugin_name) continue;
      auto it = plugin.commands.find(cmd);
      // Plug-in names are unique, so there is no point in searching on; control falls to the
      // not-found answer after the loop.
      if (it == plugin.commands.end()) break;
      try {
        it->second(app, std::move(invoke));
      } catch (const std::exception& e) {
        base::log::error(kLog, "plug-in command {} failed: {}", command, e.what());
      }
      return;
    }
    return void(invoke.responder.reject(not_found_text(command)));
  }
  if (invoke_handler) {
    try {
      // True means the handler has taken the command and the answer is left to it. The invoke is
      // not moved, so its responder can still reject when the handler declines or throws.
      if (invoke_handler(app, invoke)) return;
    } catch (const std::exception& e) {
      base::log::error(kLog, "command {} failed: {}", command, e.what());
      invoke.responder.reject(fmt::format("Command {} failed: {}", command, e.what()));
      return;
    }
  }
  invoke.responder.reject(not_found_text(command));
}

// ---------------------------------------------------------------- BackendHost

AssetResponse AppCore::asset_request(const AssetRequest& request) {
  AssetResponse response;
  if (asset_handler) {
    try {
      response = asset_handler(request);
    } catch (const std::exception& e) {
      base::log::error(kLog, "asset handler failed for {}: {}", request.path, e.what());
      // Throws away whatever was filled in before the failure, so the 500 answer starts from a
      // clean response.
      response = AssetResponse{};
      response.status = 500;
      response.mime_type = "text/plain";
    }
  } else {
    std::string page = kBuiltinPage;
    response.body.assign(page.begin(), page.end());
    response.mime_type = "text/html";
    response.headers.emplace_back("Content-Security-Policy",
                                  csp_header_value(context.csp, {"'self'"}));
  }
  response.headers.emplace_back("Access-Control-Allow-Origin", context.pages.origin());
  return response;
}

void AppCore::window_event(const std::string& label, WindowEvent& event) {
  // While the app is ending only destroyed still reaches the handler. It is called before the
  // bookkeeping below, so the label can still be looked up during that event.
  if (window_event_handler && (!ending_ || event.kind == WindowEvent::Kind::destroyed)) {
    try {
      window_event_handler(Window(shared_from_this(), label), event);
    } catch (const std::exception& e) {
      base::log::error(kLog, "window event handler failed: {}", e.what());
    }
  }
  if (event.kind != WindowEvent::Kind::destroyed) return;

  {
    // The label goes before the map entry, and creation adds them in the opposite order. A label
    // in the list therefore has a window behind it on the UI thread.
    base::MutexLock lock(labels_mutex_);
    std::erase(labels_, label);
  }
  {
    base::MutexLock lock(listeners_mutex_);
    std::erase_if(page_listeners_, [&](const PageListener& l) { return l.label == label; });
  }
  auto it = windows_.find(label);
  if (it != windows_.end()) {
    // The backend is inside its own destroy signal: free the window later.
    graveyard_.push_back(std::move(it->second));
    windows_.erase(it);
    auto self = shared_from_this();
    // One clear empties the whole graveyard, so a later task may find nothing left to free, which
    // is harmless.
    backend->post([self] { self->graveyard_.clear(); });
  }
  // started_ keeps a window closed during setup from ending the app early, and ending_ keeps the
  // windows destroyed by finish() from asking again. The request is posted because this code may
  // be running inside the window's destroy signal.
  if (windows_.empty() && started_ && !ending_) {
    auto self = shared_from_this();
    backend->post([self] { self->handle_exit_request(std::nullopt); });
  }
}

void AppCore::page_loaded(const std::string& label) {
  {
    base::MutexLock lock(listeners_mutex_);
    // The handler numbers of the previous page mean nothing to the new one. This removes all
    // listeners of the window, so the call has to come before the new page registers its own.
    std::erase_if(page_listeners_, [&](const PageListener& l) { return l.label == label; });
  }
  WindowEvent event(WindowEvent::Kind::page_loaded);
  window_event(label, event);
}

void AppCore::color_scheme_changed() {
  if (ending_) return;
  if (auto emitted = emit(std::string(kColorSchemeChangedEvent), nullptr, EventTarget::all());
      !emitted.ok()) {
    base::log::warn(kLog, "could not tell the pages of the new colour scheme: {}",
                    emitted.error().message());
  }
}

void AppCore::web_process_ended() {
  if (ending_) return;
  // Every window's page went with the process: each loads its page again, in creation order,
  // so that "main" (created first) comes back first.
  base::log::warn(kLog, "the web process ended; reloading every window");
  // Works on a copy of the labels, so events raised by a reload cannot disturb the loop. The
  // handler below is told only after the reloads have been requested.
  for (const std::string& label : labels()) {
    if (WindowBackend* window = find(label)) window->reload();
  }
  if (web_process_handler) {
    try {
      web_process_handler(handle());
    } catch (const std::exception& e) {
      base::log::error(kLog, "web process handler failed: {}", e.what());
    }
  }
}

void AppCore::external_navigation(const std::string& label, const std::string& url) {
  base::log::info(kLog, "window {} tried to leave the app origin; opening the link externally",
                  label);
  // Without an opener the link goes nowhere. A failing opener is logged and does not reach the
  // backend that made this call.
  if (opener) {
    try {
      opener(url);
    } catch (const std::exception& e) {
      base::log::error(kLog, "opening a link externally failed: {}", e.what());
    }
  }
}

std::vector<std::string> AppCore::page_scripts(const std::string& label) {
  // The bridge script goes first because the plug-in scripts after it refer to the internals
  // global, whose name is filled in for the marker.
  std::vector<std::string> scripts{bridge_script(label, context.pages)};
  const std::string internals = context.pages.internals_global();
  for (const auto& plugin : plugins) {
    for (const auto& script : plugin.init_scripts) {
      scripts.push_back(fill_marker(script, kInternalsMarker, internals));
    }
  }
  return scripts;
}

// ---------------------------------------------------------------- run and exit

void AppCore::post_exit_request(std::optional<int> code) {
  auto self = shared_from_this();
  // Posting lets any thread ask for the exit, and a request made inside a run handler is dealt
  // with after that handler has returned.
  backend->post([self, code] { self->handle_exit_request(code); });
}

base::Status<Error> AppCore::create_window_now(const WindowConfig& config) {
  // Once finish() has begun, a new window would miss its destroy loop, so creation is refused.
  if (ending_) return base::Err(Error::ui_thread_gone());
  if (windows_.count(config.label))
    return base::Err(Error::backend("a window labelled " + config.label + " exists"));
  auto window = backend->create_window(config, window_url(config.url, context.pages.origin()));
  if (!window.ok()) return base::Err(std::move(window).error());
  // The window enters the map before its label is published, so the label never appears without a
  // window. run() has the same two steps for configured windows and should be kept in line.
  windows_.emplace(config.label, std::move(window).value());
  base::MutexLock lock(labels_mutex_);
  labels_.push_back(config.label);
  return base::ok();
}

void AppCore::post_resumed() {
  auto self = shared_from_this();
  backend->post([self] {
    // Checked when the task runs, not when it is posted: a resume before the ready event or during
    // the exit is dropped.
    if (!self->started_ || self->ending_) return;
    RunEvent event{RunEvent::Kind::resumed, std::nullopt};
    if (self->run_handler_) self->run_handler_(self->handle(), event);
  });
}

void AppCore::handle_exit_request(std::optional<int> code) {
  if (ending_) return;
  RunEvent event{RunEvent::Kind::exit_requested, code};
  // The handler may veto the exit through the event, which is read back afterwards. Without a veto
  // a missing code becomes 0.
  if (run_handler_) run_handler_(handle(), event);
  if (event.exit_prevented()) return;
  finish(code.value_or(0));
}

void AppCore::finish(int code) {
  // Must be set before the windows are destroyed: it stops their destroyed events from requesting
  // another exit and blocks new windows.
  ending_ = true;
  exit_code_ = code;
  // Destroy the windows in reverse creation order; each raises destroyed.
  for (const auto& label : [&] {
         // A reversed copy is needed because each destroyed event removes its label from the list
         // being walked.
         auto l = labels();
         std::reverse(l.begin(), l.end());
         return l;
       }()) {
    if (WindowBackend* window = find(label)) window->destroy();
  }
  // Raised after the windows have been told to go and before the loop is asked to stop, so this is
  // the run handler's last event.
  RunEvent event{RunEvent::Kind::exit, std::nullopt};
  if (run_handler_) run_handler_(handle(), event);
  backend->quit();
}

// Starts the backend, sets up the plug-ins, creates the configured windows, calls the setup hook,
// reports ready and then enters the loop. A failed step returns 1; otherwise the result is the
// code given to finish().
int AppCore::run(RunEventHandler handler) {
  run_handler_ = std::move(handler);
  if (auto status = backend->init(*this); !status.ok()) {
    std::fprintf(stderr, "Failed to start the shell backend: %s\n",
                 status.error().to_string().c_str());
    return 1;
  }
  AppHandle app = handle();

  // Plug-ins are set up before the configured windows exist, so what they prepare is in place when
  // the first page loads. For the same reason a failure returns without finish().
  for (const auto& plugin : plugins) {
    if (!plugin.setup) continue;
    auto status = plugin.setup(app);
    if (!status.ok()) {
      std::fprintf(stderr, "Failed to setup app: plugin %s: %s\n", plugin.name.c_str(),
                   status.error().c_str());
      return 1;
    }
  }

  for (const auto& config : context.windows) {
    // Such a window is only described in the configuration and is left for a later create_window
    // call.
    if (!config.create) continue;
    auto window = backend->create_window(config, window_url(config.url, context.pages.origin()));
    if (!window.ok()) {
      std::fprintf(stderr, "Failed to setup app: window %s: %s\n", config.label.c_str(),
                   window.error().to_string().c_str());
      finish(1);
      backend->run();  // drains what destroy posted, then returns at once
      return 1;
    }
    windows_.emplace(config.label, std::move(window).value());
    base::MutexLock lock(labels_mutex_);
    labels_.push_back(config.label);
  }

  // Runs after the configured windows are made, so the hook can look them up by label. On failure
  // they have to be destroyed again, hence finish() and a short run of the loop.
  if (setup_hook) {
    auto status = setup_hook(app);
    if (!status.ok()) {
      std::fprintf(stderr, "Failed to setup app: %s\n", status.error().c_str());
      finish(1);
      backend->run();
      return 1;
    }
  }
  started_ = true;
  RunEvent ready{RunEvent::Kind::ready, std::nullopt};
  if (run_handler_) run_handler_(app, ready);
  // Covers windows that were all closed during setup, when window_event did not yet ask for the
  // exit. An app configured without windows is left running.
  if (!ending_ && windows_.empty() && !context.windows.empty()) {
    post_exit_request(std::nullopt);
  }

  backend->run();
  return exit_code_;
}

void AppCore::shutdown_runtime() {
  // A runtime passed in by the caller is left running, since others may still use it.
  if (runtime && owns_runtime) runtime->shutdown();
}

}  // namespace shell::detail
