/*
 * Builds the plugins that connect page commands and app startup to desktop services: stores,
 * single instance, deep links, autostart, dialogs, files and process control. Services are placed
 * in the app's managed state; commands call them and settle the invoke's responder, often later
 * from a callback or a blocking task. Plugins meet through that state: dialog picks widen the file
 * scope, second launches reach deep links, and a restart gives up the single-instance claim. Hence
 * single-instance has to be set up before deep-link.
 */
#include "shell/plugins/plugins.h"

#include <fmt/format.h>

#include <cctype>
#include <cstdlib>

#include "base/log.h"

namespace shell::plugins {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kTarget = "shell::plugins";

// An AppHandle for callbacks that outlive nothing: the core is held weakly, so a callback
// stored in managed state does not keep the app alive.
class WeakApp {
 public:
  explicit WeakApp(const AppHandle& app) : core_(app.core()) {}
  // The returned handle keeps the core alive while it is held, so hold it only for the length of
  // one callback.
  std::optional<AppHandle> lock() const {
    auto core = core_.lock();
    if (!core) return std::nullopt;
    return AppHandle(std::move(core));
  }

 private:
  std::weak_ptr<detail::AppCore> core_;
};

// Turns %XX into the byte it names and copies all else as it is. In "a%20b" the '%' at index 1 is
// followed by "20", read in base 16 as 32, a space, and i skips both digits, giving "a b". A '%'
// without two hex digits after it, as in "100%", stays; '+' is not turned into a space.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // isxdigit is defined only for unsigned char values and EOF, hence the cast: a byte above 0x7f
    // may be negative as char.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Reads an optional string member of a JSON object.
std::optional<std::string> opt_string(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Only a JSON true counts: an absent key, a non-object or the string "true" all give false.
bool opt_bool(const json& object, const char* key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

std::vector<FileFilter> filters_of(const json& options) {
  std::vector<FileFilter> out;
  if (!options.is_object() || !options.contains("filters") || !options["filters"].is_array())
    return out;
  for (const json& f : options["filters"]) {
    FileFilter filter;
    // An entry of the wrong shape still yields a filter, with an empty name or no extensions, so
    // the count of filters matches the input.
    filter.name = opt_string(f, "name").value_or("");
    if (f.is_object() && f.contains("extensions") && f["extensions"].is_array()) {
      for (const json& e : f["extensions"]) {
        if (e.is_string()) filter.extensions.push_back(e.get<std::string>());
      }
    }
    out.push_back(std::move(filter));
  }
  return out;
}

MessageDialog box_of(const json& args) {
  MessageDialog box;
  box.message = opt_string(args, "message").value_or("");
  box.title = opt_string(args, "title").value_or("");
  // An absent or unknown kind falls back to info.
  const std::string kind = opt_string(args, "kind").value_or("info");
  box.kind = kind == "warning" ? MessageKind::warning
             : kind == "error" ? MessageKind::error
                               : MessageKind::info;
  box.ok_label = opt_string(args, "okLabel");
  box.cancel_label = opt_string(args, "cancelLabel");
  return box;
}

// Adds what the user picked to the file scope, in the FileSystem that fs_plugin manages; without a
// managed FileSystem there is no scope to widen and nothing happens.
void remember_picks(const AppHandle& app, const std::vector<fs::path>& paths) {
  auto files = app.try_state<FileSystem>();
  if (!files) return;
  for (const fs::path& p : paths) files->scope().allow_path(p);
}

// String() matters because box_of takes only JSON strings: alert(42) sends "42", where a bare
// number would end up as an empty message. The new confirm hands back what invoke returns, not a
// boolean decided on the spot, so a page has to wait for the answer.
const char* kDialogScript = R"JS((function () {
  var internals = window.@INTERNALS@;
  if (!internals) return;
  window.alert = function (message) {
    internals.invoke("plugin:dialog|message", { message: String(message) });
  };
  window.confirm = function (message) {
    return internals.invoke("plugin:dialog|confirm", { message: String(message) });
  };
})();
)JS";

}  // namespace

AppDirs app_dirs(const AppPaths& paths) {
  AppDirs dirs;
  dirs.data = paths.data;
  dirs.local_data = paths.local_data;
  dirs.config = paths.config;
  dirs.cache = paths.cache;
  dirs.log = paths.log;
  dirs.download = paths.download;
  return dirs;
}

Plugin store_plugin() {
  Plugin plugin("store");
  plugin.setup = [](const AppHandle& app) -> base::Status<std::string> {
    app.manage(std::make_shared<Stores>(app.paths().data));
    return base::ok();
  };
  return plugin;
}

// Listeners run in the order added, inside the task posted to the event loop and ahead of
// on_second_instance.
void SingleInstanceState::add_launch_listener(std::function<void(const SecondLaunch&)> listener) {
  listeners_.push_back(std::move(listener));
}

void SingleInstanceState::release() {
  std::unique_ptr<SingleInstance> instance;
  {
    base::MutexLock lock(mutex_);
    // Moving the instance out under the lock makes a second call find null. The release itself
    // runs unlocked because it joins the listener thread, which can take a while.
    instance = std::move(instance_);
  }
  if (instance) instance->release();
}

Plugin single_instance_plugin(SingleInstanceConfig config) {
  Plugin plugin("single-instance");
  plugin.setup = [config = std::move(config)](const AppHandle& app) -> base::Status<std::string> {
    auto state = std::make_shared<SingleInstanceState>();
    app.manage(state);
    WeakApp weak(app);
    // Held weakly because the state owns the instance, which owns the callback below: a shared_ptr
    // here would close a cycle and none of them would be freed.
    std::weak_ptr<SingleInstanceState> weak_state = state;
    // Runs on the instance's listener thread, so it only posts the launch to the event loop. The
    // app and the state are looked up again inside the task, as either may be gone by the time it
    // runs.
    auto on_launch = [weak, weak_state, callback = config.on_second_instance](SecondLaunch launch) {
      auto live = weak.lock();
      if (!live) return;
      bool posted = live->post([weak, weak_state, callback, launch = std::move(launch)] {
        auto ui_app = weak.lock();
        auto st = weak_state.lock();
        if (!ui_app || !st) return;
        for (const auto& listener : st->listeners_) listener(launch);
        if (callback) callback(*ui_app, launch.args, launch.cwd);
      });
      if (!posted) base::log::warn(kTarget, "A second launch arrived after the event loop ended");
    };
    auto acquired = SingleInstance::acquire({.identifier = app.package_info().identifier,
                                             .runtime_dir = config.runtime_dir,
                                             .claim_dir = app.paths().data / "single-instance",
                                             .allowed_uid = {}},
                                            SingleInstance::current_launch(), std::move(on_launch));
    if (!acquired) {
      // Running anyway would make a second full instance over the same stores.
      base::log::error(kTarget, "Another instance may be running; not starting: {}",
                       acquired.error());
      return base::Err("single instance: " + acquired.error());
    }
    // Another process is the primary and already has this launch. If on_handed_over returns, setup
    // goes on without an instance, and a later release does nothing.
    if (acquired->role == SingleInstance::Role::handed_over) {
      base::log::info(kTarget, "Handed the launch to the running instance");
      if (config.on_handed_over) {
        config.on_handed_over();
      } else {
        base::log::flush();
        std::exit(0);
      }
      return base::ok();
    }
    base::MutexLock lock(state->mutex_);
    state->instance_ = std::move(acquired->instance);
    return base::ok();
  };
  return plugin;
}

Plugin deep_link_plugin(DeepLinkConfig options) {
  Plugin plugin("deep-link");
  plugin.setup = [options](const AppHandle& app) -> base::Status<std::string> {
    std::vector<std::string> schemes;
    const auto& config = app.context().plugin_config;
    if (auto it = config.find("deep-link"); it != config.end()) {
      const json& desktop = it->second.value("desktop", json::object());
      if (desktop.is_object() && desktop.contains("schemes") && desktop["schemes"].is_array()) {
        for (const json& s : desktop["schemes"]) {
          if (s.is_string()) schemes.push_back(s.get<std::string>());
        }
      }
    }
    // Without schemes there is nothing to register. A failed install is only logged, and links in
    // the arguments are still handled.
    if (options.install_handler && !schemes.empty()) {
      const PackageInfo& package = app.package_info();
      auto installed = install_url_handler({.identifier = package.identifier,
                                            .name = package.product_name,
                                            .program = {},
                                            .schemes = schemes,
                                            .set_default = true});
      const fs::path own = xdg_data_home() / "applications" / (package.identifier + ".desktop");
      if (installed && installed->parent_path() != own.parent_path()) {
        base::log::info(kTarget,
                        "Link handler entry: {} (system-wide; the user's entry is not written)",
                        installed->string());
        std::error_code error;
        if (fs::exists(own, error)) {
          // An entry of the same name in the user's folder hides the system's, launcher included.
          base::log::warn(
              kTarget,
              "The user's entry {} hides the system-wide {}; remove it to use the system's",
              own.string(), installed->string());
        }
      } else if (installed) {
        base::log::info(kTarget, "Link handler entry: {}", installed->string());
      } else {
        base::log::error(kTarget, "Failed to install the link handler entry: {}",
                         installed.error());
      }
    }
    // The arguments of this very process are given to DeepLink, so a link that started the app can
    // be fetched by the page with get_current.
    auto state = std::make_shared<DeepLink>(schemes, SingleInstance::current_launch().args);
    app.manage(state);
    if (auto current = state->get_current()) {
      base::log::info(kTarget, "Opened by deep link {}", redact_urls(*current));
    }
    // Finds the state only if the single-instance setup ran earlier; otherwise no listener is
    // added and links from second launches are not emitted.
    if (auto single = app.try_state<SingleInstanceState>()) {
      WeakApp weak(app);
      single->add_launch_listener([weak, state](const SecondLaunch& launch) {
        auto urls = state->handle_launch(launch.args);
        auto live = weak.lock();
        if (urls.empty() || !live) return;
        // The log gets the output of redact_urls, the event the URLs themselves.
        base::log::info(kTarget, "Deep link from a second launch {}", redact_urls(urls));
        if (auto sent = live->emit("deep-link://new-url", json(urls)); !sent) {
          base::log::error(kTarget, "Failed to emit deep-link://new-url: {}",
                           sent.error().to_string());
        }
      });
    }
    return base::ok();
  };
  plugin.command("get_current", [](const AppHandle& app, Invoke invoke) {
    auto current = app.state<DeepLink>().get_current();
    invoke.responder.resolve(current ? json(*current) : json(nullptr));
  });
  return plugin;
}

Plugin autostart_plugin(std::vector<std::string> args) {
  Plugin plugin("autostart");
  plugin.setup = [args = std::move(args)](const AppHandle& app) -> base::Status<std::string> {
    app.manage(std::make_shared<Autostart>(app.package_info().product_name, args));
    return base::ok();
  };
  return plugin;
}

Plugin dialog_plugin(std::shared_ptr<Dialogs> dialogs) {
  Plugin plugin("dialog");
  plugin.manage<Dialogs>(dialogs);
  plugin.init_scripts.push_back(kDialogScript);
  auto message = [dialogs](const AppHandle&, Invoke invoke) {
    const json args = invoke.has_json() ? invoke.json() : json::object();
    // std::function needs a copyable closure, so the moved responder goes into a shared_ptr.
    auto responder = std::make_shared<Responder>(std::move(invoke.responder));
    dialogs->message(box_of(args), [responder] { responder->resolve(nullptr); });
  };
  auto confirm = [dialogs](const AppHandle&, Invoke invoke) {
    const json args = invoke.has_json() ? invoke.json() : json::object();
    auto responder = std::make_shared<Responder>(std::move(invoke.responder));
    dialogs->confirm(box_of(args), [responder](bool ok) { responder->resolve(ok); });
  };
  plugin.command("message", message);
  plugin.command("confirm", confirm);
  // ask and confirm are one handler under two names; both resolve to true or false.
  plugin.command("ask", confirm);
  plugin.command("open", [dialogs](const AppHandle& app, Invoke invoke) {
    const json args = invoke.has_json() ? invoke.json() : json::object();
    const json options = args.is_object() ? args.value("options", json::object()) : json::object();
    OpenDialog d;
    d.title = opt_string(options, "title").value_or("");
    d.multiple = opt_bool(options, "multiple");
    d.directory = opt_bool(options, "directory");
    d.filters = filters_of(options);
    if (auto p = opt_string(options, "defaultPath")) d.default_path = fs::path(*p);
    auto responder = std::make_shared<Responder>(std::move(invoke.responder));
    WeakApp weak(app);
    const bool multiple = d.multiple;
    dialogs->open(d, [responder, weak, multiple](Picked picked) {
      if (!picked) {
        responder->resolve(nullptr);
        return;
      }
      // The scope is widened before the page gets the paths, so a read sent right after the answer
      // already finds them added.
      if (auto a = weak.lock()) remember_picks(*a, *picked);
      json paths = json::array();
      for (const auto& p : *picked) paths.push_back(p.string());
      // A Picked with a value must hold at least one path, since front() on an empty array is
      // undefined. Picking /tmp/a.txt resolves to "/tmp/a.txt", or to ["/tmp/a.txt"] when multiple
      // was asked for, even for one file.
      responder->resolve(multiple ? paths : paths.front());
    });
  });
  plugin.command("save", [dialogs](const AppHandle& app, Invoke invoke) {
    const json args = invoke.has_json() ? invoke.json() : json::object();
    const json options = args.is_object() ? args.value("options", json::object()) : json::object();
    SaveDialog d;
    d.title = opt_string(options, "title").value_or("");
    d.filters = filters_of(options);
    if (auto p = opt_string(options, "defaultPath")) d.default_path = fs::path(*p);
    auto responder = std::make_shared<Responder>(std::move(invoke.responder));
    WeakApp weak(app);
    dialogs->save(d, [responder, weak](std::optional<fs::path> picked) {
      if (!picked) {
        responder->resolve(nullptr);
        return;
      }
      if (auto a = weak.lock()) remember_picks(*a, {*picked});
      responder->resolve(picked->string());
    });
  });
  return plugin;
}

Plugin fs_plugin() {
  Plugin plugin("fs");
  plugin.setup = [](const AppHandle& app) -> base::Status<std::string> {
    std::vector<std::string> allow, deny;
    // Takes an entry as {"path": "..."} or as a bare string and skips all other shapes.
    auto collect = [](const std::vector<json>& values, std::vector<std::string>& out) {
      for (const json& v : values) {
        if (auto p = opt_string(v, "path"))
          out.push_back(*p);
        else if (v.is_string())
          out.push_back(v.get<std::string>());
      }
    };
    if (const GlobalScope* scope = app.context().access.global_scope("fs")) {
      collect(scope->allow, allow);
      collect(scope->deny, deny);
    }
    // One FsScope is managed on its own and also given to the FileSystem; without a global fs
    // scope both lists start empty.
    auto fs_scope = std::make_shared<FsScope>(allow, deny, app_dirs(app.paths()));
    app.manage(fs_scope);
    app.manage(std::make_shared<FileSystem>(fs_scope));
    return base::ok();
  };
  plugin.command("read_file", [](const AppHandle& app, Invoke invoke) {
    auto path = arg<std::string>(invoke, "path");
    if (!path) {
      invoke.responder.reject(path.error());
      return;
    }
    auto files = app.try_state<FileSystem>();
    auto responder = std::make_shared<Responder>(std::move(invoke.responder));
    // Disk work leaves the calling thread. The task captures its own path copy and shared
    // pointers, so it does not depend on invoke, which ends with the handler.
    app.runtime().spawn_blocking([files, responder, p = *path] {
      auto bytes = files->read_file(p);
      if (bytes)
        responder->resolve(json(*bytes));
      else
        responder->reject(bytes.error());
    });
  });
  plugin.command("write_text_file", [](const AppHandle& app, Invoke invoke) {
    // The text travels as the raw body and the path as a header, percent-encoded: a header of
    // "/tmp/a%20b.txt" names the file "/tmp/a b.txt".
    const Bytes* body = invoke.bytes();
    auto header = invoke.headers.find("path");
    if (body == nullptr || header == invoke.headers.end()) {
      invoke.responder.reject(
          invalid_argument_text(invoke.command, "path", "expected a text body with a path header"));
      return;
    }
    auto files = app.try_state<FileSystem>();
    auto responder = std::make_shared<Responder>(std::move(invoke.responder));
    app.runtime().spawn_blocking([files, responder, p = percent_decode(header->second),
                                  text = std::string(body->begin(), body->end())] {
      auto written = files->write_text_file(p, text);
      if (written)
        responder->resolve(nullptr);
      else
        responder->reject(written.error());
    });
  });
  return plugin;
}

Plugin process_plugin() {
  Plugin plugin("process");
  plugin.setup = [](const AppHandle& app) -> base::Status<std::string> {
    WeakApp weak(app);
    auto process = std::make_shared<ProcessControl>([weak](int code) {
      if (auto a = weak.lock()) a->exit(code);
    });
    // The claim must be given up before the new process starts, or that process would find the
    // lock taken and hand its launch to the one about to exit.
    process->on_before_restart([weak] {
      auto a = weak.lock();
      if (!a) return;
      if (auto single = a->try_state<SingleInstanceState>()) single->release();
    });
    app.manage(process);
    return base::ok();
  };
  plugin.command("restart", [](const AppHandle& app, Invoke invoke) {
    auto restarted = app.state<ProcessControl>().restart();
    if (!restarted) {
      invoke.responder.reject(restarted.error());
      return;
    }
    // The program is on its way out: the call stays unanswered on purpose (a dropped Responder
    // would reject it), so the Responder is kept until the process ends.
    static auto* never_answered = new std::vector<Responder>();
    // The vector itself is never deleted, so the end of the program does not destroy, and thereby
    // reject, these responders either.
    never_answered->push_back(std::move(invoke.responder));
  });
  return plugin;
}

}  // namespace shell::plugins
