/*
 * Keeps named JSON key-value stores in memory and writes one file per store on request. open_store
 * checks the name, looks the path up in a process-wide registry and loads the file on the first
 * open, so later opens of that path share one object. Edits change memory and reach disk through
 * save(), which replaces the file atomically. A file that cannot be used opens as an empty store
 * with its error kept, and the next save moves that file aside before writing. Where both locks
 * are needed, the registry's is taken before the store's.
 */
#include "shell/plugins/store.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <map>

#include "atomic_file.h"
#include "base/json.h"
#include "base/log.h"
#include "base/thread_annotations.h"

namespace shell::plugins {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kLog = "shell::plugins::store";

struct Registry {
  base::Mutex mutex;
  std::map<fs::path, std::shared_ptr<Store>> stores GUARDED_BY(mutex);
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: stores live until the process ends
  return *r;
}

// Holds the name to a single path component, so that joining it to the folder neither climbs out
// nor descends: "a/b" and ".." are refused, "settings.json" passes.
bool valid_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Reads the file; a missing file is an empty store without error.
json load(const fs::path& path, std::string& error) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return json::object();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = fmt::format("cannot read {}", path.string());
    return json::object();
  }
  // Asks for one byte more than the limit: a file of exactly kMaxStoreFileBytes passes, and a
  // longer one is noticed without being read whole.
  std::string text(kMaxStoreFileBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxStoreFileBytes) {
    error = fmt::format("{} is larger than {} bytes", path.string(), kMaxStoreFileBytes);
    return json::object();
  }
  return detail::parse_store_text(text, path.string(), error);
}

// Moves an unreadable file out of the way of the first save, so that what could still be
// recovered from it by hand is not overwritten: "NAME.unreadable-20250131T091502Z".
base::Status<std::string> set_aside(const fs::path& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link still counts as present. A missing
  // path is a success, which lets a save be retried after the file was moved but the write failed.
  if (!fs::exists(fs::symlink_status(path, ec))) return base::ok();
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  fs::path aside = path;
  aside += fmt::format(".unreadable-{}", stamp);
  // Files set aside within the same second share a stamp, and rename would replace the earlier
  // one, so the second gets "-1" and the third "-2".
  for (int n = 1; fs::exists(fs::symlink_status(aside, ec)); ++n) {
    aside = path;
    aside += fmt::format(".unreadable-{}-{}", stamp, n);
  }
  fs::rename(path, aside, ec);
  if (ec) return base::Err(fmt::format("cannot set {} aside: {}", path.string(), ec.message()));
  base::log::warn(kLog, "kept the unreadable store file as {}", aside.string());
  return base::ok();
}

base::Status<std::string> make_private(const fs::path& path) {
  if (auto dir = detail::ensure_dir(path.parent_path(), true); !dir) return dir;
  struct stat st {};
  // 0644 & 077 is 044, so such a file is tightened to 0600, while 0600 gives 0 and is left alone.
  // A missing file or a symlink is passed over.
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
    if (::chmod(path.c_str(), 0600) != 0) {
      return base::Err(fmt::format("cannot restrict {}", path.string()));
    }
  }
  return base::ok();
}

}  // namespace

json detail::parse_store_text(std::string_view text, std::string_view name, std::string& error) {
  json parsed = base::parse_json(text);
  if (parsed.is_discarded()) {
    error = fmt::format("{} is not valid JSON", name);
    return json::object();
  }
  // Key lookups and set() need data_ to be an object, so valid JSON such as [1] is refused too.
  if (!parsed.is_object()) {
    error = fmt::format("{} does not hold a JSON object", name);
    return json::object();
  }
  return parsed;
}

Store::Store(fs::path path, json data, std::string load_error, bool secret)
    : path_(std::move(path)),
      data_(std::move(data)),
      load_error_(std::move(load_error)),
      secret_(secret) {}

std::optional<json> Store::get(std::string_view key) const {
  base::MutexLock lock(mutex_);
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  return *it;
}

bool Store::has(std::string_view key) const {
  base::MutexLock lock(mutex_);
  return data_.contains(key);
}

void Store::set(std::string key, json value) {
  base::MutexLock lock(mutex_);
  data_[std::move(key)] = std::move(value);
}

bool Store::remove(std::string_view key) {
  base::MutexLock lock(mutex_);
  auto it = data_.find(key);
  if (it == data_.end()) return false;
  data_.erase(it);
  return true;
}

std::vector<std::string> Store::keys() const {
  base::MutexLock lock(mutex_);
  std::vector<std::string> out;
  for (auto it = data_.begin(); it != data_.end(); ++it) out.push_back(it.key());
  return out;
}

json Store::entries() const {
  base::MutexLock lock(mutex_);
  return data_;
}

bool Store::secret() const {
  base::MutexLock lock(mutex_);
  return secret_;
}

std::string Store::load_error() const {
  base::MutexLock lock(mutex_);
  return load_error_;
}

base::Status<std::string> Store::save() {
  // Held for the whole save, so that overlapping saves cannot leave an older snapshot on disk.
  // mutex_ is taken only briefly, which keeps get() and set() from waiting for the disk.
  std::lock_guard save_lock(save_mutex_);
  std::string text;
  bool secret = false;
  {
    base::MutexLock lock(mutex_);
    text = data_.dump(2);
    secret = secret_;
  }
  text.push_back('\n');
  if (auto dir = detail::ensure_dir(path_.parent_path(), secret); !dir) return dir;
  bool unreadable = false;
  {
    base::MutexLock lock(mutex_);
    unreadable = !load_error_.empty();
  }
  if (unreadable) {
    if (auto aside = set_aside(path_); !aside) return aside;
  }
  auto written = detail::write_file_atomically(path_, text, secret ? 0600 : 0644);
  if (!written) return written;
  // Cleared only after a successful write; from then on the file is the store's own and later
  // saves replace it directly.
  base::MutexLock lock(mutex_);
  load_error_.clear();
  return base::ok();
}

base::Result<std::shared_ptr<Store>, std::string> open_store(const fs::path& dir,
                                                             std::string_view name,
                                                             StoreOptions options) {
  if (!valid_name(name)) return base::Err(fmt::format("invalid store name \"{}\"", name));
  // The normalized absolute path is the registry key, so "/data/x/.." and "/data" with the same
  // name reach one store. Symlinks are not resolved.
  const fs::path path = (fs::absolute(dir) / std::string(name)).lexically_normal();
  Registry& r = registry();
  // Held through loading, so two threads opening the same path cannot create two stores for it.
  base::MutexLock lock(r.mutex);
  auto it = r.stores.find(path);
  if (it != r.stores.end()) {
    std::shared_ptr<Store> store = it->second;
    if (options.secret) {
      {
        base::MutexLock store_lock(store->mutex_);
        // Goes from false to true and never back: a later open without the option leaves the store
        // secret.
        store->secret_ = true;
      }
      if (auto tightened = make_private(path); !tightened) return base::Err(tightened.error());
    }
    return store;
  }
  if (options.secret) {
    if (auto tightened = make_private(path); !tightened) return base::Err(tightened.error());
  }
  std::string error;
  json data = load(path, error);
  if (!error.empty()) {
    base::log::warn(kLog, "store file unreadable, opened empty until its first save: {}", error);
  }
  auto store = std::make_shared<Store>(path, std::move(data), std::move(error), options.secret);
  r.stores.emplace(path, store);
  return store;
}

}  // namespace shell::plugins
