#include "platform/record_stream_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <set>

#include "base/utf8.h"
#include "platform/process_lister.h"

namespace platform {
namespace {

using base::lossy_utf8;

// 100 ns ticks between 1601-01-01 and 1970-01-01.
constexpr std::uint64_t kEpochDifferenceTicks = 116444736000000000ULL;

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
    if (at != 0 && cgroup[at - 1] != '/' && cgroup[at - 1] != '-') continue;
    auto begin = at + 5;
    auto end = cgroup.find_first_of(".\n/", begin);
    std::string name =
        cgroup.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    if (!name.empty()) return "snap." + lossy_utf8(name);
  }
  return std::nullopt;
}

}  // namespace

std::string executable_key_segment(const std::string& base_name) {
  // The executables these applications run as on Linux, where their name differs from the
  // known application's: distribution and vendor packages, unofficial clients of a service.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kAliases = {{
      {"firefox-esr", "firefox.exe"},
      {"firefox-bin", "firefox.exe"},
      {"google-chrome", "chrome.exe"},
      {"google-chrome-stable", "chrome.exe"},
      {"chromium", "chrome.exe"},
      {"chromium-browser", "chrome.exe"},
      {"obs", "obs64.exe"},
      {"signal-desktop", "signal.exe"},
      {"telegram-desktop", "telegram.exe"},
      {"teams-for-linux", "teams.exe"},
      {"teams-insiders", "teams.exe"},
      {"skypeforlinux", "skype.exe"},
      {"DiscordPTB", "discord.exe"},
      {"DiscordCanary", "discord.exe"},
      {"CiscoCollabHost", "webexmta.exe"},
      {"bluejeans-v2", "bluejeans.exe"},
      {"whatsapp-for-linux", "whatsapp.exe"},
  }};
  for (const auto& [from, to] : kAliases) {
    if (base_name == from) return std::string(to);
  }
  return base_name + ".exe";
}

std::optional<std::string> packaged_key_segment(const std::string& packaged_name) {
  // Flatpak application ids (Flathub) and Snap names of the known applications.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 35> kPackaged = {{
      {"us.zoom.Zoom", "zoom.exe"},
      {"com.zoom.Zoom", "zoom.exe"},
      {"com.microsoft.Teams", "teams.exe"},
      {"com.github.IsmaelMartinez.teams_for_linux", "teams.exe"},
      {"com.skype.Client", "skype.exe"},
      {"com.slack.Slack", "slack.exe"},
      {"com.discordapp.Discord", "discord.exe"},
      {"com.discordapp.DiscordCanary", "discord.exe"},
      {"io.github.mimbrero.WhatsAppDesktop", "whatsapp.exe"},
      {"com.google.Chrome", "chrome.exe"},
      {"org.chromium.Chromium", "chrome.exe"},
      {"org.mozilla.firefox", "firefox.exe"},
      {"com.microsoft.Edge", "msedge.exe"},
      {"com.opera.Opera", "opera.exe"},
      {"com.brave.Browser", "brave.exe"},
      {"org.telegram.desktop", "telegram.exe"},
      {"org.signal.Signal", "signal.exe"},
      {"com.viber.Viber", "viber.exe"},
      {"com.obsproject.Studio", "obs64.exe"},
      {"org.audacityteam.Audacity", "audacity.exe"},
      {"snap.zoom-client", "zoom.exe"},
      {"snap.teams", "teams.exe"},
      {"snap.teams-for-linux", "teams.exe"},
      {"snap.skype", "skype.exe"},
      {"snap.slack", "slack.exe"},
      {"snap.discord", "discord.exe"},
      {"snap.whatsapp-for-linux", "whatsapp.exe"},
      {"snap.chromium", "chrome.exe"},
      {"snap.firefox", "firefox.exe"},
      {"snap.opera", "opera.exe"},
      {"snap.brave", "brave.exe"},
      {"snap.telegram-desktop", "telegram.exe"},
      {"snap.signal-desktop", "signal.exe"},
      {"snap.obs-studio", "obs64.exe"},
      {"snap.audacity", "audacity.exe"},
  }};
  for (const auto& [from, to] : kPackaged) {
    if (packaged_name == from) return std::string(to);
  }
  return std::nullopt;
}

RecordStreamConsentStore::RecordStreamConsentStore(std::unique_ptr<RecordStreamFeed> feed,
                                                   std::shared_ptr<const base::Clock> clock,
                                                   std::string proc_root)
    : feed_(std::move(feed)), clock_(std::move(clock)), proc_root_(std::move(proc_root)) {}

std::optional<RecordStreamConsentStore::Owner> RecordStreamConsentStore::owner_of(
    const RecordStream& stream) const {
  std::optional<std::string> packaged;
  if (stream.app_id) {
    packaged = lossy_utf8(*stream.app_id);
  } else {
    packaged = packaged_name(proc_root_, *stream.pid);
  }
  if (packaged) {
    auto segment = packaged_key_segment(*packaged);
    if (!segment) return Owner{*packaged, true, *packaged};
    const bool snap = packaged->starts_with("snap.");
    const std::string name = snap ? packaged->substr(5) : *packaged;
    return Owner{(snap ? "snap#" : "flatpak#") + name + "#" + *segment, false, *segment};
  }
  std::optional<std::string> path = read_process_executable(proc_root_, *stream.pid);
  if (!path && stream.binary && !stream.binary->empty()) path = *stream.binary;
  if (!path || path->empty()) return std::nullopt;
  std::string key = lossy_utf8(*path);
  const auto slash = key.rfind('/');
  const std::string base = slash == std::string::npos ? key : key.substr(slash + 1);
  std::string segment = executable_key_segment(base);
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
  if (!streams.ok()) return base::Err(std::move(streams).error());

  std::set<std::string> active;
  std::vector<ProcessEntry> owners;
  std::set<std::uint32_t> owner_pids;
  for (const auto& stream : streams.value()) {
    if (stream.on_monitor_source || !stream.pid) continue;
    auto owner = owner_of(stream);
    if (!owner) continue;
    if (owner_pids.insert(*stream.pid).second) {
      owners.push_back(ProcessEntry{*stream.pid, owner->segment,
                                    read_process_executable(proc_root_, *stream.pid)});
    }
    auto [it, inserted] = history_.try_emplace(owner->key);
    if (inserted) {
      it->second.packaged = owner->packaged;
      order_.push_back(owner->key);
    }
    if (!stream.corked) active.insert(owner->key);
  }
  for (auto& [key, h] : history_) {
    const bool now_active = active.count(key) != 0;
    if (now_active && !h.active) h.start = next_stamp();
    if (!now_active && h.active) h.stop = next_stamp();
    h.active = now_active;
  }
  owners_ = std::move(owners);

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
  const FixtureKey* node = tree.get();
  return open_tree(std::move(tree), node);
}

std::shared_ptr<RecordStreamConsentStore> default_record_stream_store() {
  static const std::shared_ptr<RecordStreamConsentStore> store =
      std::make_shared<RecordStreamConsentStore>(std::make_unique<PulseRecordStreamFeed>(),
                                                 base::system_clock());
  return store;
}

std::shared_ptr<ConsentStore> default_consent_store() { return default_record_stream_store(); }

}  // namespace platform
