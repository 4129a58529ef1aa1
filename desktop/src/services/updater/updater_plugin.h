// The updater plug-in ("updater") and the resources plug-in ("resources"): the page commands
// that find, download and install an update, and the release of what they hand out.
//
// Objects the pages keep between calls (an offered update, a downloaded package's file)
// live in one process-wide ResourceTable and are named to the page by a resource id ("rid"), an
// unsigned integer. Each command builds the Updater from the plug-in configuration
// context().plugin_config["updater"] ({"endpoints", "pubkey"}; "active" is not read) and the
// package version, and runs its network and disk work on the runtime, never on the UI thread.
//
// Page-facing contract (answers are JSON; a failure rejects the call with a text):
//
//   "plugin:updater|check"                {}
//       -> null when nothing newer is offered, else the update's metadata:
//          {"rid": n, "currentVersion": "1.1.0", "version": "1.2.0",
//           "date": text|null, "body": text|null, "rawJson": {the endpoint's whole answer}}
//   "plugin:updater|download"             {"onEvent": {"event": name}, "rid": update rid}
//       -> the rid of the downloaded, verified package (a number); the package is a file in
//          the private folder <data>/updates, given back when the rid is closed
//   "plugin:updater|install"              {"updateRid": update rid, "bytesRid": bytes rid}
//       -> null once the installed program has been replaced
//   "plugin:updater|download_and_install" {"onEvent": {"event": name}, "rid": update rid}
//       -> null once the installed program has been replaced
//   "plugin:resources|close"              {"rid": n}
//       -> null; closing an update also closes the package bytes downloaded for it
//
// Progress channel: `name` is an event name of the page's choosing (it must pass
// shell::is_valid_event_name, else the call is refused as an invalid "onEvent" argument). The
// page listens to it before the call; while downloading, the native side emits to the calling
// window's label only, under that name, in this order:
//   {"event": "Started",  "data": {"contentLength": n|null}}   once
//   {"event": "Progress", "data": {"chunkLength": n}}          per arriving piece
//   {"event": "Finished"}                                      once the signature has verified
// All progress events are delivered before the call's answer. A failed download sends no
// "Finished".
//
// Error texts: the updater's own (transport, signature, version, install failures; a package
// that fails any check leaves the installed program untouched), "resource id {} is not open",
// "resource id {} is not an update", "resource id {} is not a downloaded package", "resource id
// {} was closed during the download", and the shell's invalid-argument text for a missing or
// mistyped argument.
//
// Thread-safety: ResourceTable is safe from any thread. The plug-ins' handlers run on the UI
// thread and return at once; their work runs on the runtime.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/thread_annotations.h"
#include "platform/http_client.h"
#include "services/updater/updater.h"
#include "shell/plugin.h"

namespace app_lib::updater {

using ResourceId = std::uint32_t;

// One object handed to the pages by id.
class Resource {
 public:
  virtual ~Resource() = default;
};

class ResourceTable {
 public:
  // The table both plug-ins share.
  static ResourceTable& global();

  // Stores `resource` under a fresh id (never 0, never one in use). With `owner`, the resource
  // is closed together with its owner; none when `owner` is not open.
  std::optional<ResourceId> add(std::shared_ptr<Resource> resource,
                                std::optional<ResourceId> owner = std::nullopt);
  // The resource of that id when it is open and of type T.
  template <class T>
  std::shared_ptr<T> get(ResourceId id) const {
    return std::dynamic_pointer_cast<T>(find(id));
  }
  bool contains(ResourceId id) const { return find(id) != nullptr; }
  // Releases the resource and those it owns; false when the id is not open.
  bool close(ResourceId id);

 private:
  struct Entry {
    std::shared_ptr<Resource> resource;
    std::optional<ResourceId> owner;
  };
  std::shared_ptr<Resource> find(ResourceId id) const;

  mutable base::Mutex mutex_;
  std::map<ResourceId, Entry> entries_ GUARDED_BY(mutex_);
  ResourceId next_ GUARDED_BY(mutex_) = 1;
};

// The "updater" plug-in with the commands check, download, install and download_and_install.
// `http` carries every request; `installed_program` is the file install replaces (by default
// the running executable, as resolved now).
shell::Plugin updater_plugin(std::shared_ptr<platform::HttpClient> http,
                             std::filesystem::path installed_program = {});

// The Updater for the application's "updater" settings and package version, replacing
// `installed_program` on install and downloading into <data>/updates.
base::Result<Updater, std::string> make_updater(const shell::AppHandle& app,
                                                std::shared_ptr<platform::HttpClient> http,
                                                std::filesystem::path installed_program);

// The "resources" plug-in with the command close.
shell::Plugin resources_plugin();

}  // namespace app_lib::updater
