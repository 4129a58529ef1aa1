// The headless backend: a queue-driven loop on the thread that calls run(), windows as plain
// state, pages played by the Controller. Window operations behave as a window manager would
// (one focused window at a time, hiding drops the focus, focus events on change).
#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/thread_annotations.h"
#include "shell/headless.h"

namespace shell::headless {

class HeadlessWindow;

// Other threads reach this object through post(), quit() and on_ui_thread(); the window map and
// the focus pointer have no lock, so the Controller touches them only from tasks it posts to the
// loop. The windows belong to whoever holds the pointer returned by create_window(); the map just
// lists them by label.
class HeadlessBackend final : public Backend {
 public:
  HeadlessBackend(Options options) : options_(std::move(options)) {}
  ~HeadlessBackend() override {
    base::MutexLock lock(mutex_);
    closed_ = true;
  }

  // Set after construction because the Controller is built from a pointer to this backend. It must
  // be in place before the first create_window(), as a window's constructor loads its page and
  // that goes through controller().
  void set_controller(std::shared_ptr<Controller> controller) {
    controller_ = std::move(controller);
  }
  Controller& controller() { return *controller_; }
  BackendHost& host() { return *host_; }
  // True when `url` is of the application's own origin.
  bool own(const std::string& url) const {
    return is_own_origin(url, host_->app_context().pages.origin());
  }

  // Call it on the thread that will call run(): the calling thread is recorded as the UI thread.
  // Until then host_ is null, and own() and window creation dereference it.
  base::Status<Error> init(BackendHost& host) override {
    host_ = &host;
    ui_thread_ = std::this_thread::get_id();
    return base::ok();
  }

  base::Result<std::unique_ptr<WindowBackend>, Error> create_window(
      const WindowConfig& config, const std::string& url) override;

  // Each pass takes one task under the lock and runs it without the lock, so a task may itself
  // call post() or quit().
  void run() override {
    for (;;) {
      std::function<void()> task;
      {
        base::MutexLock lock(mutex_);
        // The condition is tested before sleeping and after each wake-up, so a post() or quit()
        // made before the loop got here is not missed.
        cv_.wait(lock.native(), [&]() REQUIRES(mutex_) { return quit_ || !queue_.empty(); });
        // Tested before the queue is looked at, so quitting beats pending work: if the first of
        // three queued tasks calls quit(), the other two never run. Setting closed_ under the same
        // lock makes later post() calls return false.
        if (quit_) {
          closed_ = true;
          ended_ = true;
          break;
        }
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
    }
    // Queued work never runs after the loop: drop it outside the lock.
    std::deque<std::function<void()>> rest;
    {
      // Swapping lets the captured objects be destroyed after the mutex is released; a destructor
      // that called post() would otherwise lock it again. Dropping a task queued by
      // Controller::invoke() also drops its promise, so the waiting future reports a broken
      // promise instead of blocking forever.
      base::MutexLock lock(mutex_);
      rest.swap(queue_);
    }
  }

  // The flag stays set, so a quit() made before run() ends the loop at its first check. A task
  // already running is allowed to finish.
  void quit() override {
    base::MutexLock lock(mutex_);
    quit_ = true;
    cv_.notify_all();
  }

  // False means that `fn` will not run, and a caller with someone waiting on it must answer them
  // itself, as Controller::invoke() does. True only means queued: a quit() before its turn still
  // drops it.
  bool post(std::function<void()> fn) override {
    {
      base::MutexLock lock(mutex_);
      if (closed_) return false;
      queue_.push_back(std::move(fn));
    }
    cv_.notify_all();
    return true;
  }

  // The loop's thread, until the loop has ended.
  bool on_ui_thread() const override { return !ended_ && std::this_thread::get_id() == ui_thread_; }

  std::vector<Monitor> monitors() override { return options_.monitors; }
  // The first monitor in the options counts as the primary one.
  std::optional<Monitor> primary_monitor() override {
    if (options_.monitors.empty()) return std::nullopt;
    return options_.monitors.front();
  }

  // UI thread.
  HeadlessWindow* window(const std::string& label) {
    // Null for a label that was never used or whose window is destroyed. Posted tasks look the
    // label up when they run, because the window may have gone since they were queued.
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
  }
  void add(const std::string& label, HeadlessWindow* w) { windows_[label] = w; }
  void remove(const std::string& label) { windows_.erase(label); }
  void focus(HeadlessWindow* w);
  void blur(HeadlessWindow* w);
  HeadlessWindow* focused() const { return focused_; }

 private:
  Options options_;
  std::shared_ptr<Controller> controller_;
  BackendHost* host_ = nullptr;
  std::thread::id ui_thread_;

  base::Mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mutex_);
  bool quit_ GUARDED_BY(mutex_) = false;
  bool closed_ GUARDED_BY(mutex_) = false;
  // Atomic because on_ui_thread() reads it from any thread without taking the mutex.
  std::atomic<bool> ended_{false};

  // UI thread only.
  std::map<std::string, HeadlessWindow*> windows_;
  // The one window that has the focus, or null. It changes only in focus() and blur(), which keep
  // it in step with the windows' own flags.
  HeadlessWindow* focused_ = nullptr;
};

// The object can outlive its window: destroy() ends the window and frees its label, while the
// memory stays until the owner lets go. destroyed_ marks that stretch and keeps later calls from
// sending more events.
class HeadlessWindow final : public WindowBackend {
 public:
  HeadlessWindow(HeadlessBackend& backend, const WindowConfig& config, std::string url)
      : backend_(backend), config_(config), title_(config.title), on_top_(config.always_on_top) {
    // Without monitors the scale is 1.0. The configured size is in logical pixels and is stored in
    // physical ones: a width of 801 at scale 1.25 is 1001.25, kept as 1001.
    scale_ = backend_.primary_monitor() ? backend_.primary_monitor()->scale_factor : 1.0;
    size_ = {static_cast<std::uint32_t>(std::lround(config.size.width * scale_)),
             static_cast<std::uint32_t>(std::lround(config.size.height * scale_))};
    // Registered before the load, which calls into the host, so that the label already resolves
    // during those calls.
    backend_.add(config_.label, this);
    load(url);
  }
  // After destroy() the label may already belong to a newer window, and removing it again would
  // erase that window's entry.
  ~HeadlessWindow() override {
    if (!destroyed_) backend_.remove(config_.label);
  }

  const std::string& label() const { return config_.label; }
  const std::string& page_url() const { return url_; }

  // The new URL is in place and the old page's deliveries are cleared before the host hears of the
  // load, so whatever it sends in response is judged by, and recorded for, the new page.
  void load(const std::string& url) {
    url_ = url;
    page_loaded_ = !backend_.controller().page_loads_held();
    backend_.controller().reset_page(label());
    backend_.host().page_loaded(label());
    // A foreign page has no asset in the application, so no request is made and no load is
    // recorded.
    if (!backend_.own(url)) return;
    AssetRequest request;
    request.url = url;
    auto rest = url.substr(backend_.host().app_context().pages.origin().size());
    // Keeps what follows the origin up to the first ? or #: "/a.html?x=1#top" gives "/a.html". A
    // remainder of "?x=1" gives an empty path, which becomes "/". The request's url keeps the full
    // text.
    request.path = rest.substr(0, rest.find_first_of("?#"));
    if (request.path.empty()) request.path = "/";
    request.window_label = label();
    backend_.controller().record_load(label(), backend_.host().asset_request(request));
  }

  // A foreign URL is reported to the host and the window stays on its current page.
  void navigate(const std::string& url) {
    if (backend_.own(url)) {
      load(url);
    } else {
      backend_.host().external_navigation(label(), url);
    }
  }

  // Called by the backend's focus() and blur(), not by the window itself. Repeated values are
  // swallowed, so handlers see an event only on a change.
  void set_focused(bool focused) {
    if (focused_ == focused || destroyed_) return;
    focused_ = focused;
    WindowEvent event{WindowEvent::Kind::focused, focused};
    backend_.host().window_event(label(), event);
  }

  void show() override { show_now(true); }
  // Shows the window; `focus_now` false leaves its first focus to the caller.
  void show_now(bool focus_now) {
    if (destroyed_ || visible_) return;
    visible_ = true;
    // Only the first show can take the focus by itself; a window hidden and shown again has to ask
    // through set_focus(). The first show is used up even when `focus_now` is false.
    if (config_.focus && !shown_once_ && focus_now) backend_.focus(this);
    shown_once_ = true;
  }
  bool takes_focus() const { return config_.focus && visible_ && !destroyed_; }
  void hide() override {
    if (!visible_) return;
    visible_ = false;
    backend_.blur(this);
  }
  void unminimize() override { minimized_ = false; }
  // A minimized window still counts as visible but loses the focus; unminimize() does not give it
  // back.
  void minimize() override {
    minimized_ = true;
    backend_.blur(this);
  }
  // A hidden window ignores this, which keeps the focus on visible windows. A minimized one is
  // restored first.
  void set_focus() override {
    if (visible_) {
      minimized_ = false;
      backend_.focus(this);
    }
  }
  // The handlers run inside window_event(), so their veto can be read right after it. If one of
  // them has already destroyed the window, destroy() returns at once and no second destroyed event
  // is sent.
  void request_close() override {
    if (destroyed_) return;
    WindowEvent event{WindowEvent::Kind::close_requested};
    backend_.host().window_event(label(), event);
    if (!event.close_prevented()) destroy();
  }
  // The order matters. The blur comes first because set_focused() ignores destroyed windows, so a
  // focused window reports the lost focus before its end. The label is released before the event,
  // so a handler can already create a new window under it.
  void destroy() override {
    if (destroyed_) return;
    backend_.blur(this);
    destroyed_ = true;
    visible_ = false;
    backend_.remove(label());
    WindowEvent event{WindowEvent::Kind::destroyed};
    backend_.host().window_event(label(), event);  // may schedule this object's deletion
  }

  bool is_visible() override { return visible_; }
  bool is_focused() override { return focused_; }
  bool is_minimized() override { return minimized_; }
  WindowFlags flags() override {
    return {config_.decorations, config_.resizable, on_top_, config_.skip_taskbar,
            config_.transparent};
  }
  std::string title() override { return title_; }
  void set_title(const std::string& title) override { title_ = title; }
  PhysicalPosition outer_position() override { return position_; }
  PhysicalSize outer_size() override {
    if (!config_.decorations) return size_;
    // A nominal title bar of 30 logical pixels.
    return {size_.width, size_.height + static_cast<std::uint32_t>(std::lround(30 * scale_))};
  }
  PhysicalSize inner_size() override { return size_; }
  double scale_factor() override { return scale_; }
  void set_position(const Position& position) override {
    if (auto* logical = std::get_if<LogicalPosition>(&position)) {
      position_ = {static_cast<std::int32_t>(std::lround(logical->x * scale_)),
                   static_cast<std::int32_t>(std::lround(logical->y * scale_))};
    } else {
      position_ = std::get<PhysicalPosition>(position);
    }
  }
  void set_size(const Size& size) override {
    PhysicalSize physical;
    if (auto* logical = std::get_if<LogicalSize>(&size)) {
      physical = {static_cast<std::uint32_t>(std::lround(logical->width * scale_)),
                  static_cast<std::uint32_t>(std::lround(logical->height * scale_))};
    } else {
      physical = std::get<PhysicalSize>(size);
    }
    // The minimum is in logical pixels, so it is scaled before comparing: a minimum width of 400
    // at scale 1.5 is 600, and a request for 500 physical pixels becomes 600.
    if (config_.min_size) {
      physical.width =
          std::max(physical.width,
                   static_cast<std::uint32_t>(std::lround(config_.min_size->width * scale_)));
      physical.height =
          std::max(physical.height,
                   static_cast<std::uint32_t>(std::lround(config_.min_size->height * scale_)));
    }
    size_ = physical;
  }
  void set_always_on_top(bool on_top) override { on_top_ = on_top; }
  // No pointer here: a drag has nothing to follow.
  void start_dragging() override {}
  // Only the flag flips; position and size stay as they are.
  void toggle_maximize() override {
    if (config_.resizable || maximized_) maximized_ = !maximized_;
  }
  bool is_maximized() override { return maximized_; }
  std::optional<Monitor> current_monitor() override {
    for (const auto& monitor : backend_.monitors()) {
      // Only the window's top left corner counts, and the far edge is excluded: on a monitor 1920
      // wide at x 0, 1919 is inside and 1920 belongs to a neighbour starting there. The casts keep
      // the arithmetic signed; otherwise a negative position would compare as a huge number.
      if (position_.x >= monitor.position.x &&
          position_.x < monitor.position.x + static_cast<std::int32_t>(monitor.size.width) &&
          position_.y >= monitor.position.y &&
          position_.y < monitor.position.y + static_cast<std::int32_t>(monitor.size.height)) {
        return monitor;
      }
    }
    return backend_.primary_monitor();
  }
  void reload() override {
    if (backend_.own(url_)) load(url_);
  }
  // The script is recorded, not executed, and is dropped while a foreign page is shown.
  void eval(const std::string& script) override {
    if (backend_.own(url_)) backend_.controller().record_script(label(), script);
  }
  std::string url() override { return url_; }
  bool is_page_loaded() override { return page_loaded_; }
  void finish_load() { page_loaded_ = true; }
  void deliver(const std::string& event_json) override {
    if (!backend_.own(url_)) return;
    // The text must be valid JSON with "event", "payload" and "id"; parse() and at() throw
    // otherwise.
    auto parsed = nlohmann::json::parse(event_json);
    backend_.controller().record_delivery(
        label(), Delivery{parsed.at("event").get<std::string>(), parsed.at("payload"),
                          parsed.at("id").get<std::uint64_t>()});
  }

 private:
  HeadlessBackend& backend_;
  WindowConfig config_;
  std::string title_;
  std::string url_;
  bool page_loaded_ = false;  // the current load has ended; see Controller::hold_page_loads
  bool visible_ = false;
  bool shown_once_ = false;
  bool focused_ = false;
  bool minimized_ = false;
  bool maximized_ = false;
  bool on_top_ = false;
  bool destroyed_ = false;
  double scale_ = 1.0;
  PhysicalPosition position_;
  PhysicalSize size_;
};

// The old window hears of its loss before the new one hears of its gain. There is no visibility
// check here: the callers make sure that `w` is visible.
void HeadlessBackend::focus(HeadlessWindow* w) {
  if (focused_ == w) return;
  if (focused_) focused_->set_focused(false);
  focused_ = w;
  w->set_focused(true);
}

// No other window inherits the focus. Calls for a window that lacks it do nothing, so hide(),
// minimize() and destroy() need not check.
void HeadlessBackend::blur(HeadlessWindow* w) {
  if (focused_ != w) return;
  focused_ = nullptr;
  w->set_focused(false);
}

base::Result<std::unique_ptr<WindowBackend>, Error> HeadlessBackend::create_window(
    const WindowConfig& config, const std::string& url) {
  // A label is free again as soon as its window is destroyed, even if the old object still exists.
  if (windows_.count(config.label)) {
    return base::Err(Error(Error::Kind::window_exists, "window exists: " + config.label));
  }
  auto window = std::make_unique<HeadlessWindow>(*this, config, url);
  if (config.visible) {
    // As from a window system, the focus of a window mapped at its creation arrives from the
    // loop: once the application has recorded the window, so its handlers can reach it.
    window->show_now(false);
    // Captures the label, not the pointer, since the window may be deleted before the task runs.
    // takes_focus() then rules out one that was hidden or destroyed in the meantime.
    post([this, label = config.label] {
      if (auto* created = this->window(label); created && created->takes_focus()) focus(created);
    });
  }
  return std::unique_ptr<WindowBackend>(std::move(window));
}

// ---------------------------------------------------------------- Controller

std::future<InvokeResponse> Controller::invoke(const std::string& label, const std::string& command,
                                               InvokePayload payload,
                                               std::map<std::string, std::string> headers) {
  // Shared because std::function needs a copyable callable and a promise can only be moved; the
  // task and the response callback both hold it. Do not block on the future on the loop's thread,
  // as the task that answers it runs there.
  auto promise = std::make_shared<std::promise<InvokeResponse>>();
  auto future = promise->get_future();
  PageMessage message{command, std::move(payload), std::move(headers)};
  bool posted = backend_->post([this, label, promise, message = std::move(message)]() mutable {
    HeadlessWindow* window = backend_->window(label);
    if (!window) {
      promise->set_value(InvokeResponse::rejected("no page in window " + label));
      return;
    }
    // The answer may come after this task has returned. The callback must be called at most once:
    // a second set_value() throws.
    backend_->host().page_invoke(
        label, window->page_url(), std::move(message),
        [promise](InvokeResponse response) { promise->set_value(std::move(response)); });
  });
  // The refused task was never run, so the promise is still unanswered and is settled here.
  if (!posted) promise->set_value(InvokeResponse::rejected("the event loop has ended"));
  return future;
}

// Subscribes with the command a page would send, under a fresh handler number for each call. The
// future carries the answer to the command, not the first event.
std::future<InvokeResponse> Controller::listen(const std::string& label, const std::string& event) {
  std::uint64_t handler;
  {
    base::MutexLock lock(mutex_);
    handler = next_handler_++;
  }
  return invoke(
      label, "plugin:event|listen",
      nlohmann::json{{"event", event}, {"target", {{"kind", "Any"}}}, {"handler", handler}});
}

// Returns a copy made under the lock, so a test thread can read while the loop goes on recording.
// It covers the current page only, as each load clears the list.
std::vector<Delivery> Controller::received(const std::string& label) const {
  base::MutexLock lock(mutex_);
  auto it = received_.find(label);
  return it == received_.end() ? std::vector<Delivery>{} : it->second;
}

// Returns before anything has happened; if the window is gone when the task runs, nothing is done.
// The other posting calls below treat a missing window the same way.
void Controller::navigate(const std::string& label, const std::string& url) {
  backend_->post([this, label, url] {
    if (auto* window = backend_->window(label)) window->navigate(url);
  });
}

// Goes straight to load(), because navigate() would hand a foreign URL to the host and leave the
// page unchanged.
void Controller::load_foreign_page(const std::string& label, const std::string& url) {
  backend_->post([this, label, url] {
    if (auto* window = backend_->window(label)) window->load(url);
  });
}

void Controller::user_close(const std::string& label) {
  backend_->post([this, label] {
    if (auto* window = backend_->window(label)) window->request_close();
  });
}

void Controller::destroy_window(const std::string& label) {
  backend_->post([this, label] {
    if (auto* window = backend_->window(label)) window->destroy();
  });
}

void Controller::user_focus(const std::string& label) {
  backend_->post([this, label] {
    if (auto* window = backend_->window(label)) window->set_focus();
  });
}

// Read once at the start of each load, so releasing the hold does not finish a load already held;
// finish_page_load() does that.
void Controller::hold_page_loads(bool hold) {
  base::MutexLock lock(mutex_);
  loads_held_ = hold;
}

bool Controller::page_loads_held() const {
  base::MutexLock lock(mutex_);
  return loads_held_;
}

void Controller::finish_page_load(const std::string& label) {
  backend_->post([this, label] {
    if (auto* window = backend_->window(label)) window->finish_load();
  });
}

void Controller::end_web_process() {
  backend_->post([this] { backend_->host().web_process_ended(); });
}

std::vector<AssetResponse> Controller::loads(const std::string& label) const {
  base::MutexLock lock(mutex_);
  auto it = loads_.find(label);
  return it == loads_.end() ? std::vector<AssetResponse>{} : it->second;
}

std::vector<std::string> Controller::scripts(const std::string& label) const {
  base::MutexLock lock(mutex_);
  auto it = scripts_.find(label);
  return it == scripts_.end() ? std::vector<std::string>{} : it->second;
}

void Controller::record_delivery(const std::string& label, Delivery delivery) {
  base::MutexLock lock(mutex_);
  received_[label].push_back(std::move(delivery));
}

void Controller::record_load(const std::string& label, AssetResponse response) {
  if (response.shared_body) {  // what the page received, as plain bytes
    // The bytes are copied into the record before the shared buffer is released, so the record
    // does not keep that buffer alive. This happens before the lock is taken, to keep the copying
    // out of it.
    auto bytes = response.bytes();
    response.body.assign(bytes.begin(), bytes.end());
    response.shared_body.reset();
    response.shared_size = 0;
  }
  base::MutexLock lock(mutex_);
  loads_[label].push_back(std::move(response));
}

void Controller::record_script(const std::string& label, std::string script) {
  base::MutexLock lock(mutex_);
  scripts_[label].push_back(std::move(script));
}

// Clears the deliveries only; recorded loads and scripts add up across pages.
void Controller::reset_page(const std::string& label) {
  base::MutexLock lock(mutex_);
  received_[label].clear();
}

Made make_backend(Options options) {
  // Read before `options` is moved into the backend.
  const bool hold = options.hold_page_loads;
  auto backend = std::make_unique<HeadlessBackend>(std::move(options));
  // The Controller gets a plain pointer while the backend shares ownership of the Controller, so
  // there is no ownership cycle. The Controller may outlive the backend, but calls that post to
  // the loop need the backend alive.
  auto controller = std::make_shared<Controller>(backend.get());
  controller->hold_page_loads(hold);
  backend->set_controller(controller);
  return {std::move(backend), std::move(controller)};
}

}  // namespace shell::headless
