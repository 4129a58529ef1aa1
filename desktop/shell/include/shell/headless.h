// The headless backend: windows as plain state and scripted pages, for deterministic tests of
// everything above the shell. It behaves like the GTK backend towards the core (same routing,
// origin checks, access checks, event delivery); the Controller plays the user and the pages.
//
// Thread-safety: Controller methods may be called from any thread except the UI thread for the
// ones that return futures and are then waited on (waiting there would deadlock). Snapshots
// (received, loads, scripts) lock briefly.
#pragma once

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "shell/backend.h"

namespace shell::headless {

struct Options {
  std::vector<Monitor> monitors{Monitor{"HEADLESS-1", {0, 0}, {1920, 1080}, 1.0}};
  // The windows' first loads stay unfinished until Controller::finish_page_load.
  bool hold_page_loads = false;
};

// One event as a window's page received it.
struct Delivery {
  std::string event;
  nlohmann::json payload;
  std::uint64_t listener_id = 0;
};

class HeadlessBackend;

class Controller {
 public:
  explicit Controller(HeadlessBackend* backend) : backend_(backend) {}

  // The page of window `label` invokes `command`.
  std::future<InvokeResponse> invoke(const std::string& label, const std::string& command,
                                     InvokePayload payload = nlohmann::json::object(),
                                     std::map<std::string, std::string> headers = {});
  // The page registers a listener through "plugin:event|listen"; answers its id or the refusal.
  std::future<InvokeResponse> listen(const std::string& label, const std::string& event);
  // What the page of window `label` has received, in order.
  std::vector<Delivery> received(const std::string& label) const;

  // The page follows a link: same-origin loads, another origin is cancelled and handed to the
  // opener hook, as in a real window.
  void navigate(const std::string& label, const std::string& url);
  // Puts a page of another origin into the window, bypassing the navigation policy (as if the
  // window had come to show it some other way); tests of the origin checks use it.
  void load_foreign_page(const std::string& label, const std::string& url);
  // The user clicks the close button / the window manager moves the focus.
  void user_close(const std::string& label);
  // The window is destroyed without being asked (as when its native window goes away).
  void destroy_window(const std::string& label);
  void user_focus(const std::string& label);
  // The web process behind every window ends unexpectedly (as a crash would end it).
  void end_web_process();
  // A page load ends at once, unless loads are held: then every load begun while held stays
  // unfinished (Window::is_page_loaded false) until finish_page_load for its window.
  void hold_page_loads(bool hold);
  bool page_loads_held() const;
  void finish_page_load(const std::string& label);

  // The responses of the page loads of window `label`, and the scripts it was asked to run.
  std::vector<AssetResponse> loads(const std::string& label) const;
  std::vector<std::string> scripts(const std::string& label) const;

  // Receiving side, called by the backend on the UI thread.
  void record_delivery(const std::string& label, Delivery delivery);
  void record_load(const std::string& label, AssetResponse response);
  void record_script(const std::string& label, std::string script);
  void reset_page(const std::string& label);

 private:
  HeadlessBackend* backend_;  // outlives the controller's use in a test
  mutable base::Mutex mutex_;
  std::map<std::string, std::vector<Delivery>> received_ GUARDED_BY(mutex_);
  std::map<std::string, std::vector<AssetResponse>> loads_ GUARDED_BY(mutex_);
  std::map<std::string, std::vector<std::string>> scripts_ GUARDED_BY(mutex_);
  std::uint64_t next_handler_ GUARDED_BY(mutex_) = 1;
  bool loads_held_ GUARDED_BY(mutex_) = false;
};

struct Made {
  std::unique_ptr<Backend> backend;
  std::shared_ptr<Controller> controller;
};

// A headless backend and its controller. The controller stays usable while the backend (owned
// by the App after Builder::backend) lives.
Made make_backend(Options options = {});

}  // namespace shell::headless
