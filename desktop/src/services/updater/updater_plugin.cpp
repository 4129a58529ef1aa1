/*
 * Answers the page commands that check for, download and install an update, and the one that
 * closes what they handed out. A handler reads its arguments first and rejects bad ones directly;
 * the updater commands then move the responder into a job on the runtime, where a fresh Updater
 * does the work. The process-wide ResourceTable joins the calls: check stores the offer and
 * answers with its id, and download and install turn ids back into objects. A downloaded package
 * is stored as owned by its update, so closing the update releases both.
 */
#include "services/updater/updater_plugin.h"

#include <fmt/format.h>

#include <system_error>
#include <utility>

#include "base/log.h"
#include "services/updater/updater.h"
#include "shell/app.h"

namespace app_lib::updater {
namespace {

using nlohmann::json;
using shell::AppHandle;
using shell::Invoke;
using shell::Responder;

// An offered update the page holds by id.
class UpdateResource : public Resource {
 public:
  explicit UpdateResource(Update update) : update_(std::move(update)) {}
  const Update& update() const { return update_; }

 private:
  // Const because jobs on the runtime may read it while another command uses the same resource;
  // with no writer they need no lock.
  const Update update_;
};

// A downloaded, verified package; its file goes when the resource is closed.
class PackageResource : public Resource {
 public:
  explicit PackageResource(Package package) : package_(std::move(package)) {}
  const Package& package() const { return package_; }

 private:
  // A running install holds the resource by shared pointer, so closing the id meanwhile removes
  // the table entry but keeps the package until that job ends.
  const Package package_;
};

std::string not_open_text(ResourceId id) { return fmt::format("resource id {} is not open", id); }

// What every command of the plug-in shares; constant after construction.
struct PluginState {
  std::shared_ptr<platform::HttpClient> http;
  // Becomes the updater's target executable, the file that install replaces.
  std::filesystem::path installed_program;
};

// The call is qualified on purpose: the plain name would find this two-parameter function first,
// and the three arguments would not fit it.
base::Result<Updater, std::string> make_updater(const AppHandle& app, const PluginState& state) {
  return updater::make_updater(app, state.http, state.installed_program);
}

// The update named by the "rid"-like argument `key`, or the rejection text.
base::Result<std::shared_ptr<UpdateResource>, std::string> update_arg(const Invoke& invoke,
                                                                      const char* key) {
  // The answer is a shared pointer, so the update stays alive for the caller even if the page
  // closes the id right afterwards.
  auto rid = shell::arg<std::uint32_t>(invoke, key);
  if (!rid.ok()) return base::Err(rid.error());
  auto& table = ResourceTable::global();
  // get() gives null both for an unknown id and for one of another type; contains() then tells the
  // two apart. A close between the two lookups only turns the answer into "not open", which is
  // true by then.
  if (auto update = table.get<UpdateResource>(*rid)) return update;
  if (table.contains(*rid)) return base::Err(fmt::format("resource id {} is not an update", *rid));
  return base::Err(not_open_text(*rid));
}

// The progress channel's event name from "onEvent": {"event": name}.
base::Result<std::string, std::string> channel_arg(const Invoke& invoke) {
  auto channel = shell::arg<json>(invoke, "onEvent");
  if (!channel.ok()) return base::Err(channel.error());
  const json& value = *channel;
  if (value.is_object()) {
    auto event = value.find("event");
    // The end test must come before the iterator is used. {"event": 5}, {} and a bare string all
    // fall through to the rejection below.
    if (event != value.end() && event->is_string() &&
        shell::is_valid_event_name(event->get<std::string>())) {
      return event->get<std::string>();
    }
  }
  return base::Err(shell::invalid_argument_text(
      invoke.command, "onEvent", "expected {\"event\": name} with a valid event name"));
}

// Emits the updater's progress to the page that asked, under the page's channel name.
DownloadProgress channel_progress(const AppHandle& app, std::string label, std::string event) {
  // Everything is captured by value because the callback runs on the runtime, after the command
  // handler and its Invoke are gone.
  return [app, label = std::move(label), event = std::move(event)](const DownloadEvent& e) {
    json message;
    switch (e.kind) {
      case DownloadEvent::Kind::started:
        // An unknown length is sent as null, not left out: 5000 bytes give {"contentLength":
        // 5000}, no length gives {"contentLength": null}.
        message = {
            {"event", "Started"},
            {"data", {{"contentLength", e.content_length ? json(*e.content_length) : json()}}}};
        break;
      case DownloadEvent::Kind::progress:
        message = {{"event", "Progress"}, {"data", {{"chunkLength", e.chunk_length}}}};
        break;
      case DownloadEvent::Kind::finished:
        // The double braces matter: a list made up of pairs headed by a string becomes a JSON
        // object, while single braces would give the array ["Finished"-style pair].
        message = {{"event", "Finished"}};
        break;
    }
    // A failed send is logged and nothing more, so a window that has gone away does not by itself
    // stop the download.
    if (auto sent = app.emit_to(label, event, message); !sent.ok()) {
      base::log::error(kUpdaterTarget, "Failed to send download progress: {}",
                       sent.error().to_string());
    }
  };
}

// Moves the answer off the UI thread: `work` runs on the runtime and answers through the
// responder. A runtime that no longer takes work drops the responder, which rejects the call.
template <class Work>
void run_on_runtime(const AppHandle& app, Invoke& invoke, Work work) {
  // The responder is moved out of `invoke`, so a handler must do its own rejecting before it calls
  // this. The shared pointer lets the closure be copied while every copy answers through the same
  // responder.
  auto responder = std::make_shared<Responder>(std::move(invoke.responder));
  app.runtime().spawn([responder, work = std::move(work)]() mutable { work(*responder); });
}

// Missing "date" and "body" values are sent as null, so the page finds the same six keys for each
// update.
json describe(ResourceId rid, const Update& update) {
  return {{"rid", rid},
          {"currentVersion", update.current_version},
          {"version", update.version},
          {"date", update.date ? json(*update.date) : json()},
          {"body", update.body ? json(*update.body) : json()},
          {"rawJson", update.raw}};
}

}  // namespace

ResourceTable& ResourceTable::global() {
  // Built at first use; the language guarantees that threads racing here get one table.
  static ResourceTable table;
  return table;
}

// Ids count up from 1. After 4294967295 the counter wraps to 0, which the loop skips, as it skips
// ids still open: with 1 and 2 open after a wrap, the next id is 3.
std::optional<ResourceId> ResourceTable::add(std::shared_ptr<Resource> resource,
                                             std::optional<ResourceId> owner) {
  base::MutexLock lock(mutex_);
  // Checked under the same lock as the insertion, so the owner cannot be closed in between and
  // leave an entry that no owner would release.
  if (owner && !entries_.count(*owner)) return std::nullopt;
  while (next_ == 0 || entries_.count(next_)) ++next_;
  // Moving the counter on keeps a closed id out of use until the counter wraps, so a page with an
  // old id gets "not open" instead of a different object.
  ResourceId id = next_++;
  entries_.emplace(id, Entry{std::move(resource), owner});
  return id;
}

std::shared_ptr<Resource> ResourceTable::find(ResourceId id) const {
  base::MutexLock lock(mutex_);
  auto it = entries_.find(id);
  // The copied pointer keeps the object alive after the lock is released, even if another thread
  // closes the id.
  return it == entries_.end() ? nullptr : it->second.resource;
}

bool ResourceTable::close(ResourceId id) {
  // The released objects are destroyed after the lock is given up.
  std::vector<std::shared_ptr<Resource>> released;
  // Locals are destroyed in reverse order, so the lock, declared after `released`, goes first.
  // Swapping the two would run resource destructors, and their file work, under the mutex.
  base::MutexLock lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  released.push_back(std::move(it->second.resource));
  entries_.erase(it);
  // One pass is enough because the commands here give only updates as owners, and updates are
  // stored without one. Closing update 3 with packages 4 and 5 releases all three.
  for (auto owned = entries_.begin(); owned != entries_.end();) {
    // An entry without an owner compares unequal to any id and stays.
    if (owned->second.owner == id) {
      released.push_back(std::move(owned->second.resource));
      owned = entries_.erase(owned);
    } else {
      ++owned;
    }
  }
  return true;
}

shell::Plugin updater_plugin(std::shared_ptr<platform::HttpClient> http,
                             std::filesystem::path installed_program) {
  if (installed_program.empty()) {
    // Resolved once: after an install has replaced it, the link names the deleted file.
    std::error_code error;
    // This overload reports failure through `error` and returns an empty path instead of throwing,
    // so the plug-in is registered either way.
    installed_program = std::filesystem::read_symlink("/proc/self/exe", error);
  }
  // Handlers and their jobs share this state by pointer, so it outlives this function and stays
  // until the last of them is gone.
  auto state = std::make_shared<const PluginState>(
      PluginState{std::move(http), std::move(installed_program)});

  shell::Plugin plugin("updater");
  plugin.command("check", [state](const AppHandle& app, Invoke invoke) {
    run_on_runtime(app, invoke, [app, state](Responder& responder) {
      auto updater = make_updater(app, *state);
      if (!updater.ok()) return void(responder.reject(updater.error()));
      auto offered = updater->check();
      if (!offered.ok()) return void(responder.reject(offered.error()));
      // The check itself worked but offered nothing, which is an answer of null and not a
      // rejection.
      if (!*offered) return void(responder.resolve(nullptr));
      auto resource = std::make_shared<UpdateResource>(std::move(**offered));
      // Without an owner add() always yields an id, so it is dereferenced below without a test.
      auto rid = ResourceTable::global().add(resource);
      responder.resolve(describe(*rid, resource->update()));
    });
  });

  plugin.command("download", [state](const AppHandle& app, Invoke invoke) {
    auto update = update_arg(invoke, "rid");
    if (!update.ok()) return void(invoke.responder.reject(update.error()));
    auto channel = channel_arg(invoke);
    if (!channel.ok()) return void(invoke.responder.reject(channel.error()));
    // The second read cannot fail, since update_arg has just accepted the same argument. The
    // number itself is needed as the owner of the package.
    auto rid = *shell::arg<std::uint32_t>(invoke, "rid");
    auto progress = channel_progress(app, invoke.window_label, *channel);
    run_on_runtime(
        app, invoke, [app, state, rid, update = *update, progress](Responder& responder) {
          auto updater = make_updater(app, *state);
          if (!updater.ok()) return void(responder.reject(updater.error()));
          auto downloaded = updater->download(update->update(), progress);
          if (!downloaded.ok()) return void(responder.reject(downloaded.error()));
          auto package = std::make_shared<PackageResource>(std::move(downloaded).value());
          // The job's own pointer keeps the update usable during the download, so a close by the
          // page shows up only here: add() finds no owner and stores nothing. The package is then
          // released as the job ends, and the page gets the rejection instead of an id.
          auto bytes_rid = ResourceTable::global().add(package, rid);
          if (!bytes_rid)
            return void(responder.reject(
                fmt::format("resource id {} was closed during the download", rid)));
          responder.resolve(*bytes_rid);
        });
  });

  plugin.command("install", [state](const AppHandle& app, Invoke invoke) {
    auto update = update_arg(invoke, "updateRid");
    if (!update.ok()) return void(invoke.responder.reject(update.error()));
    auto bytes_rid = shell::arg<std::uint32_t>(invoke, "bytesRid");
    if (!bytes_rid.ok()) return void(invoke.responder.reject(bytes_rid.error()));
    auto& table = ResourceTable::global();
    // Looked up before the job starts, so a wrong id is refused at once and the job holds the
    // package for as long as install needs it.
    auto package = table.get<PackageResource>(*bytes_rid);
    if (!package) {
      invoke.responder.reject(
          table.contains(*bytes_rid)
              ? fmt::format("resource id {} is not a downloaded package", *bytes_rid)
              : not_open_text(*bytes_rid));
      return;
    }
    run_on_runtime(app, invoke, [app, state, update = *update, package](Responder& responder) {
      auto updater = make_updater(app, *state);
      if (!updater.ok()) return void(responder.reject(updater.error()));
      // Install verifies its copy again against the update's signature before replacing.
      auto installed = updater->install(update->update(), package->package());
      if (!installed.ok()) return void(responder.reject(installed.error()));
      responder.resolve(nullptr);
    });
  });

  // The one-call form: no package enters the table, so the page has only the update's id to close.
  plugin.command("download_and_install", [state](const AppHandle& app, Invoke invoke) {
    auto update = update_arg(invoke, "rid");
    if (!update.ok()) return void(invoke.responder.reject(update.error()));
    auto channel = channel_arg(invoke);
    if (!channel.ok()) return void(invoke.responder.reject(channel.error()));
    auto progress = channel_progress(app, invoke.window_label, *channel);
    run_on_runtime(app, invoke, [app, state, update = *update, progress](Responder& responder) {
      auto updater = make_updater(app, *state);
      if (!updater.ok()) return void(responder.reject(updater.error()));
      auto installed = updater->download_and_install(update->update(), progress);
      if (!installed.ok()) return void(responder.reject(installed.error()));
      responder.resolve(nullptr);
    });
  });
  return plugin;
}

base::Result<Updater, std::string> make_updater(const AppHandle& app,
                                                std::shared_ptr<platform::HttpClient> http,
                                                std::filesystem::path installed_program) {
  // Serves both the page commands and the start-up check. The settings are parsed anew on each
  // call; a missing section, a bad one and a refusal by Updater::create all come back as the error
  // text.
  const auto& settings = app.context().plugin_config;
  auto found = settings.find("updater");
  if (found == settings.end()) return base::Err(std::string("updater settings are missing"));
  auto config = UpdaterConfig::from_json(found->second);
  if (!config.ok()) return base::Err(config.error());
  UpdaterTarget target;
  target.current_version = app.package_info().version;
  target.executable = std::move(installed_program);
  target.download_dir = app.paths().data / kDownloadFolder;
  return Updater::create(std::move(config).value(), std::move(target), std::move(http));
}

shell::Plugin resources_plugin() {
  shell::Plugin plugin("resources");
  plugin.command("close", [](const AppHandle&, Invoke invoke) {
    auto rid = shell::arg<std::uint32_t>(invoke, "rid");
    if (!rid.ok()) return void(invoke.responder.reject(rid.error()));
    // The entry is gone after the first close, so closing the same id twice rejects the second
    // call. The release runs right here in the handler, not on the runtime.
    if (!ResourceTable::global().close(*rid))
      return void(invoke.responder.reject(not_open_text(*rid)));
    invoke.responder.resolve(nullptr);
  });
  return plugin;
}

}  // namespace app_lib::updater
