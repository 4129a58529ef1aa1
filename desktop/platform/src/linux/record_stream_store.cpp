/*
 * Turns the feed's list of record streams into a tree of microphone-use keys with start and stop
 * stamps. open_root drives a pass: it asks the feed for streams, resolves a stream to a host
 * process through files under proc_root_, derives an owner key from that process or from the
 * stream's own words, and stamps the moments a key becomes active or inactive. Process lookups are
 * cached by stream index, while the per-key history outlives the streams, so a finished recording
 * still shows its last times. The state passed from one pass to the next is guarded by mutex_, and
 * stream_owners gives the owners found by the latest successful pass.
 */
#include "platform/record_stream_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <set>
#include <utility>

#include "base/meeting_apps.h"
#include "base/utf8.h"
#include "platform/process_lister.h"

namespace platform {
namespace {

using base::lossy_utf8;

// 100 ns ticks between 1601-01-01 and 1970-01-01.
constexpr std::uint64_t kEpochDifferenceTicks = 116444736000000000ULL;

// Gives an empty string when the file can't be opened, so callers treat a vanished process like
// one that tells nothing. Reading goes on until end of file or 65536 bytes, because proc files
// don't report a usable size beforehand.
std::string read_small_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < 65536)
    text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

// The packaged name of a Flatpak ("app-flatpak-ID-N.scope") or Snap ("snap.NAME.APP...")
// process, from its control groups.
std::optional<std::string> packaged_name(const std::string& proc_root, std::uint32_t pid) {
  const std::string cgroup = read_small_file(proc_root + "/" + std::to_string(pid) + "/cgroup");
  if (cgroup.empty()) return std::nullopt;
  // With "app-flatpak-org.example.App-1234.scope" the text up to ".scope" is
  // "org.example.App-1234"; cutting at the last dash drops the instance number and leaves
  // "org.example.App". Dashes inside the id survive because only the last one counts.
  if (auto at = cgroup.find("app-flatpak-"); at != std::string::npos) {
    auto begin = at + 12;
    auto end = cgroup.find(".scope", begin);
    std::string id =
        cgroup.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    if (auto dash = id.rfind('-'); dash != std::string::npos) id.resize(dash);
    if (!id.empty()) return lossy_utf8(id);
  }
  for (std::size_t at = cgroup.find("snap."); at != std::string::npos;
       at = cgroup.find("snap.", at + 1)) {
    // "snap." counts only at the start of the text or after '/' or '-', so a unit such as
    // "/mysnap.foo" is passed over and the search goes on. "/snap.foo.bar.scope" gives "snap.foo";
    // the prefix is kept because owner_of tells a Snap from a Flatpak by it.
    if (at != 0 && cgroup[at - 1] != '/' && cgroup[at - 1] != '-') continue;
    auto begin = at + 5;
    auto end = cgroup.find_first_of(".\n/", begin);
    std::string name =
        cgroup.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    if (!name.empty()) return "snap." + lossy_utf8(name);
  }
  return std::nullopt;
}

std::string process_dir(const std::string& proc_root, std::uint32_t pid) {
  return proc_root + "/" + std::to_string(pid);
}

bool process_exists(const std::string& proc_root, std::uint32_t pid) {
  return ::access(process_dir(proc_root, pid).c_str(), F_OK) == 0;
}

// The whole text must be a decimal number that fits 32 bits. This is also what filters non-process
// entries such as "self" out of the proc directory listing.
std::optional<std::uint32_t> parse_pid(std::string_view text) {
  std::uint32_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// The process's ids from the pid namespace of `proc_root` inwards ("NSpid:" of its status);
// empty when the line is missing.
std::vector<std::uint32_t> namespace_pids(const std::string& proc_root, std::uint32_t pid) {
  const std::string status = read_small_file(process_dir(proc_root, pid) + "/status");
  std::vector<std::uint32_t> ids;
  // The leading newline ties the match to the start of a line; the 7 skipped characters are that
  // newline and "NSpid:".
  auto at = status.find("\nNSpid:");
  if (at == std::string::npos) return ids;
  at += 7;
  const auto end = status.find('\n', at);
  const std::string line = status.substr(at, end == std::string::npos ? end : end - at);
  for (std::size_t i = 0; i < line.size();) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) {
      auto id = parse_pid(std::string_view(line).substr(i, j - i));
      // One unreadable id discards the whole list, since a partial one would make the wrong id
      // look like the innermost.
      if (!id) return {};
      ids.push_back(*id);
    }
    i = j;
  }
  return ids;
}

// The process's start time in clock ticks after boot (field 22 of its stat line).
std::optional<std::uint64_t> start_time(const std::string& proc_root, std::uint32_t pid) {
  const std::string stat = read_small_file(process_dir(proc_root, pid) + "/stat");
  // The command name sits in parentheses and may itself hold spaces or ')', so fields are counted
  // from the last ')'. The first one after it is field 3, which is where the loop starts.
  const auto paren = stat.rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  std::size_t at = paren + 1;
  for (int field = 3; field <= 22; ++field) {
    while (at < stat.size() && stat[at] == ' ') ++at;
    const auto end = stat.find_first_of(" \n", at);
    if (field == 22) {
      std::uint64_t v = 0;
      const char* first = stat.data() + at;
      const char* last = stat.data() + (end == std::string::npos ? stat.size() : end);
      auto [ptr, ec] = std::from_chars(first, last, v);
      if (ec != std::errc() || ptr != last || first == last) return std::nullopt;
      return v;
    }
    if (end == std::string::npos) return std::nullopt;
    at = end;
  }
  return std::nullopt;
}

// The Flatpak application id of a sandboxed process: the "name" of the [Application] group of
// the sandbox's /.flatpak-info, which Flatpak mounts read-only.
std::optional<std::string> flatpak_info_id(const std::string& proc_root, std::uint32_t pid) {
  const std::string info = read_small_file(process_dir(proc_root, pid) + "/root/.flatpak-info");
  // A "name=" line in another group is ignored; the flag is set or cleared again at every group
  // header.
  bool in_application = false;
  for (std::size_t at = 0; at < info.size();) {
    auto end = info.find('\n', at);
    if (end == std::string::npos) end = info.size();
    std::string_view line(info.data() + at, end - at);
    at = end + 1;
    if (line.starts_with('[')) {
      in_application = line == "[Application]";
    } else if (in_application && line.starts_with("name=") && line.size() > 5) {
      return lossy_utf8(std::string(line.substr(5)));
    }
  }
  return std::nullopt;
}

std::string base_name(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether a process is the one `stream` names: the same Flatpak application where the server
// names one, else an executable of the stream's name (its file, its kernel name, which is cut
// to 15 bytes, or its argv[0]).
bool is_streams_process(const std::string& proc_root, std::uint32_t pid,
                        const std::optional<std::string>& packaged, const RecordStream& stream) {
  // A named application id decides alone: on a mismatch the executable names below are not tried.
  if (stream.app_id) return packaged && *packaged == lossy_utf8(*stream.app_id);
  if (!stream.binary || stream.binary->empty()) return false;
  const std::string wanted = base_name(*stream.binary);
  if (auto exe = read_process_executable(proc_root, pid); exe && base_name(*exe) == wanted)
    return true;
  std::string comm = read_small_file(process_dir(proc_root, pid) + "/comm");
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  // A 15-byte kernel name may be a cut one, so it then needs only to be a prefix:
  // "microphone-reco" matches a wanted "microphone-recorder". A shorter name has to be equal.
  if (!comm.empty() && (comm == wanted || (comm.size() == 15 && wanted.starts_with(comm))))
    return true;
  const std::string cmdline = read_small_file(process_dir(proc_root, pid) + "/cmdline");
  const std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
  return !argv0.empty() && base_name(argv0) == wanted;
}

// The processes whose id in a child pid namespace is `inner`.
std::vector<std::uint32_t> processes_with_inner_pid(const std::string& proc_root,
                                                    std::uint32_t inner) {
  std::vector<std::uint32_t> found;
  DIR* dir = ::opendir(proc_root.c_str());
  if (!dir) return found;
  while (const dirent* entry = ::readdir(dir)) {
    auto pid = parse_pid(entry->d_name);
    // The process whose outer id equals `inner` is left out because find_process adds it itself;
    // listed twice, it would count as two matches.
    if (!pid || *pid == inner) continue;
    auto ids = namespace_pids(proc_root, *pid);
    // A single id means the process lives in the outer namespace. With "4711 12" the process is
    // found for 12, the innermost id, and 4711 is returned.
    if (ids.size() >= 2 && ids.back() == inner) found.push_back(*pid);
  }
  ::closedir(dir);
  return found;
}

}  // namespace

// Executables listed for one known app share the first listed name, so they end in the same
// segment. An unknown "recorder" becomes "recorder.exe".
std::string executable_key_segment(const std::string& base_name) {
  if (const auto* app = base::meeting_app_named(base::kMeetingAppExecutables, base_name)) {
    return std::string(app->executables[0]);
  }
  return base_name + ".exe";
}

// Nothing means the package isn't in the table; owner_of then keeps it under its packaged name.
std::optional<std::string> packaged_key_segment(const std::string& packaged_name) {
  if (const auto* app = base::meeting_app_named(base::kMeetingAppPackages, packaged_name)) {
    return std::string(app->executables[0]);
  }
  return std::nullopt;
}

RecordStreamConsentStore::RecordStreamConsentStore(std::unique_ptr<RecordStreamFeed> feed,
                                                   std::shared_ptr<const base::Clock> clock,
                                                   std::string proc_root)
    : feed_(std::move(feed)), clock_(std::move(clock)), proc_root_(std::move(proc_root)) {}

// Needs stream.pid to be set; open_root skips streams without one before getting here.
std::optional<RecordStreamConsentStore::HostProcess> RecordStreamConsentStore::find_process(
    const RecordStream& stream) const {
  // The id as one of this machine's, and as an id inside some sandbox; exactly one of those
  // processes may match.
  const std::uint32_t claimed = *stream.pid;
  std::vector<std::uint32_t> candidates = processes_with_inner_pid(proc_root_, claimed);
  if (process_exists(proc_root_, claimed)) candidates.insert(candidates.begin(), claimed);
  std::optional<HostProcess> found;
  for (const std::uint32_t pid : candidates) {
    std::optional<std::string> packaged = flatpak_info_id(proc_root_, pid);
    if (!packaged) packaged = packaged_name(proc_root_, pid);
    if (!is_streams_process(proc_root_, pid, packaged, stream)) continue;
    // A second match makes the id ambiguous, and no process is better than a guess between two.
    // The stream's own words then serve owner_of.
    if (found) return std::nullopt;
    found = HostProcess{pid, start_time(proc_root_, pid), read_process_executable(proc_root_, pid),
                        std::move(packaged)};
  }
  return found;
}

// The cached answer holds only while the stream still claims the same pid, binary and application
// id. A failed search is cached too, so an unresolved stream doesn't cause a scan of all processes
// on every call.
std::optional<RecordStreamConsentStore::HostProcess> RecordStreamConsentStore::process_of(
    const RecordStream& stream) {
  auto it = resolved_.find(stream.index);
  if (it != resolved_.end() && it->second.claimed_pid == *stream.pid &&
      it->second.binary == stream.binary && it->second.app_id == stream.app_id) {
    const auto& process = it->second.process;
    if (!process) return std::nullopt;
    // A pid can be reused after its process exits; comparing the start time tells the old process
    // from a newcomer. On a difference the search runs again and replaces the entry.
    if (process_exists(proc_root_, process->pid) &&
        start_time(proc_root_, process->pid) == process->start_time) {
      return process;
    }
  }
  Resolved resolved{*stream.pid, stream.binary, stream.app_id, find_process(stream)};
  auto process = resolved.process;
  resolved_.insert_or_assign(stream.index, std::move(resolved));
  return process;
}

// The process's package comes first, then the server's application id, then the executable path,
// then the stream's binary name. Nothing is returned when none of these gives a name.
std::optional<RecordStreamConsentStore::Owner> RecordStreamConsentStore::owner_of(
    const RecordStream& stream, const std::optional<HostProcess>& process) const {
  std::optional<std::string> packaged;
  if (process && process->packaged) {
    packaged = process->packaged;
  } else if (stream.app_id) {
    packaged = lossy_utf8(*stream.app_id);
  }
  if (packaged) {
    auto segment = packaged_key_segment(*packaged);
    // An unknown package is its own key and segment, and is marked packaged so that open_root puts
    // it directly under the root.
    if (!segment) return Owner{*packaged, true, *packaged};
    const bool snap = packaged->starts_with("snap.");
    const std::string name = snap ? packaged->substr(5) : *packaged;
    // A known app's package is filed as non-packaged, with its executable name last:
    // "org.example.App" gives "flatpak#org.example.App#" plus the segment, "snap.foo" gives
    // "snap#foo#" plus the segment.
    return Owner{(snap ? "snap#" : "flatpak#") + name + "#" + *segment, false, *segment};
  }
  std::optional<std::string> path;
  if (process) path = process->executable;
  if (!path && stream.binary && !stream.binary->empty()) path = *stream.binary;
  if (!path || path->empty()) return std::nullopt;
  std::string key = lossy_utf8(*path);
  const auto slash = key.rfind('/');
  const std::string base = slash == std::string::npos ? key : key.substr(slash + 1);
  std::string segment = executable_key_segment(base);
  // The directory is kept and only the last part is replaced, then slashes become '#':
  // "/usr/bin/recorder" ends as "#usr#bin#recorder.exe", a bare "recorder" as "recorder.exe".
  key = (slash == std::string::npos ? std::string() : key.substr(0, slash + 1)) + segment;
  for (auto& c : key) {
    if (c == '/') c = '#';
  }
  return Owner{std::move(key), false, std::move(segment)};
}

std::vector<ProcessEntry> RecordStreamConsentStore::stream_owners() const {
  base::MutexLock lock(mutex_);
  return owners_;
}

// Gives strictly rising stamps, even if the clock stands still or is set back, so a new start
// can't equal or precede an earlier stop. One second after 1970 gives 116444736010000000. It
// changes last_stamp_, so the caller must hold mutex_, as open_root does.
std::uint64_t RecordStreamConsentStore::next_stamp() {
  const auto since_epoch = clock_->system_now().time_since_epoch();
  const auto ticks =
      std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>>(
          since_epoch)
          .count();
  std::uint64_t stamp =
      ticks > 0 ? kEpochDifferenceTicks + static_cast<std::uint64_t>(ticks) : kEpochDifferenceTicks;
  if (stamp <= last_stamp_) stamp = last_stamp_ + 1;
  last_stamp_ = stamp;
  return stamp;
}

base::Result<std::unique_ptr<ConsentKey>, std::string> RecordStreamConsentStore::open_root() {
  base::MutexLock lock(mutex_);
  auto streams = feed_->record_streams();
  // A failed listing returns before any state changes: activity, stamps and owners stay as the
  // last good pass left them, and no stop is recorded.
  if (!streams.ok()) return base::Err(std::move(streams).error());

  std::set<std::string> active;
  std::vector<ProcessEntry> owners;
  std::set<std::pair<std::uint32_t, std::string>> owner_ids;  // (process id or 0, segment)
  std::set<std::uint32_t> seen_streams;
  for (const auto& stream : streams.value()) {
    if (stream.on_monitor_source || !stream.pid) continue;
    // Noted before the owner is known, so a stream without an owner also keeps its cached lookup.
    seen_streams.insert(stream.index);
    const auto process = process_of(stream);
    auto owner = owner_of(stream, process);
    if (!owner) continue;
    const std::uint32_t pid = process ? process->pid : 0;
    // Several streams of one process with the same segment give one entry. Unresolved processes
    // share pid 0 and are told apart by segment alone.
    if (owner_ids.emplace(pid, owner->segment).second) {
      owners.push_back(
          ProcessEntry{pid, owner->segment, process ? process->executable : std::nullopt});
    }
    auto [it, inserted] = history_.try_emplace(owner->key);
    // A key enters order_ exactly when its history is created, which keeps the two in step and the
    // tree in first-seen order.
    if (inserted) {
      it->second.packaged = owner->packaged;
      order_.push_back(owner->key);
    }
    // One uncorked stream is enough to make the key active; a key with only corked streams is
    // listed but gets no start stamp from them.
    if (!stream.corked) active.insert(owner->key);
  }
  // Stamps are set only on a change. A first recording has a start and no stop; corking or closing
  // its last running stream adds a later stop; resuming sets a start later than that stop.
  for (auto& [key, h] : history_) {
    const bool now_active = active.count(key) != 0;
    if (now_active && !h.active) h.start = next_stamp();
    if (!now_active && h.active) h.stop = next_stamp();
    h.active = now_active;
  }
  owners_ = std::move(owners);
  // Entries of streams that are gone are dropped, which keeps the cache no larger than the current
  // list.
  std::erase_if(resolved_, [&](const auto& entry) { return !seen_streams.contains(entry.first); });

  FixtureKey non_packaged;
  std::vector<std::pair<std::string, FixtureKey>> packaged;
  for (const auto& key : order_) {
    const History& h = history_.at(key);
    FixtureKey app;
    if (h.start) app.set("LastUsedTimeStart", ConsentValue::qword(*h.start));
    if (h.stop) app.set("LastUsedTimeStop", ConsentValue::qword(*h.stop));
    if (h.packaged) {
      packaged.emplace_back(key, std::move(app));
    } else {
      non_packaged.add(key, std::move(app));
    }
  }
  FixtureKey root;
  root.add("NonPackaged", std::move(non_packaged));
  for (auto& [key, app] : packaged) root.add(key, std::move(app));
  auto tree = std::make_shared<const FixtureKey>(std::move(root));
  // The raw pointer is taken before the tree is moved into the call. The tree is built anew on
  // every pass, so a later pass doesn't alter one already handed out.
  const FixtureKey* node = tree.get();
  return open_tree(std::move(tree), node);
}

// One instance for the whole process, created on first use; separate ones would each keep their
// own history, stamps and server connection.
std::shared_ptr<RecordStreamConsentStore> default_record_stream_store() {
  static const std::shared_ptr<RecordStreamConsentStore> store =
      std::make_shared<RecordStreamConsentStore>(std::make_unique<PulseRecordStreamFeed>(),
                                                 base::system_clock());
  return store;
}

// The same instance as above, so the owners read from it belong to the same passes as the keys
// opened here.
std::shared_ptr<ConsentStore> default_consent_store() { return default_record_stream_store(); }

}  // namespace platform
