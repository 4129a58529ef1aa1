/*
 * Finds out whether the main window's page still responds, and reloads it when it does not. Each
 * attempt evaluates a script carrying a new nonce; the page answers through the
 * webview_liveness_pong command, which raises an atomic that the waiting probe polls. When no
 * attempt is answered, a compare-exchange on the time of the last reload lets just one of several
 * concurrent probes go ahead.
 */
#include "setup/webview_recovery.h"

#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "app_config.h"
#include "base/log.h"
#include "commands/dispatcher.h"

namespace app_lib::webview_recovery {
namespace {

namespace log = base::log;

// The last nonce handed out. Issued nonces start at 1, so 0 means none yet.
std::atomic<std::uint64_t> nonce_counter{0};
std::atomic<std::uint64_t> last_pong_nonce{0};
// Wall-clock second of the last claimed reload, 0 for none. It is set before the reload runs, so a
// failed reload also starts the debounce.
std::atomic<std::int64_t> last_reload_at{0};

std::int64_t system_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : secs;
}

std::function<std::int64_t()>& wall_clock() {
  // Allocated once and never destroyed, so a probe still running at process exit cannot call a
  // destroyed function.
  static auto* clock = new std::function<std::int64_t()>(system_seconds);
  return *clock;
}

}  // namespace

std::string probe_script(std::uint64_t nonce) {
  // Doubled braces are fmt escapes: nonce 7 yields {nonce: 7}. On a page without the internals
  // object the guard skips the call, and the attempt goes unanswered.
  return fmt::format(
      "window.__PELLIX_INTERNALS__ && window.__PELLIX_INTERNALS__.invoke('webview_liveness_pong', "
      "{{nonce: {}}})",
      nonce);
}

void record_liveness_pong(const std::string& window_label, std::uint64_t nonce) {
  if (window_label != config::kMainWindow) return;
  // Accepting a nonce above the counter would make later probes look answered before the page had
  // replied.
  if (nonce == 0 || nonce > nonce_counter.load()) return;  // never handed out
  std::uint64_t seen = last_pong_nonce.load();
  // The value only rises: with 5 stored, a late 4 changes nothing. A failed exchange reloads seen,
  // so the loop ends once another thread has stored an equal or larger nonce.
  while (seen < nonce && !last_pong_nonce.compare_exchange_weak(seen, nonce)) {
  }
}

void probe_webview_liveness(const shell::AppHandle& app) {
  auto main = app.window(std::string(config::kMainWindow));
  if (!main) return;
  auto visible = main->is_visible();
  if (!visible.ok() || !*visible) return;
  // A page still loading cannot answer yet: the probe starts once its load has ended. A load
  // that never ends is probed (and so reloaded) after kPageLoadWait.
  if (auto loaded = main->is_page_loaded(); !loaded.ok()) {
    return;
  } else if (!*loaded) {
    log::info(kTarget, "[WebviewRecovery] page still loading - probing once it has loaded");
    const auto deadline = std::chrono::steady_clock::now() + kPageLoadWait;
    for (;;) {
      auto now_loaded = main->is_page_loaded();
      if (!now_loaded.ok()) return;
      if (*now_loaded) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        log::warn(kTarget, "[WebviewRecovery] page still loading after {}ms - probing anyway",
                  kPageLoadWait.count());
        break;
      }
      std::this_thread::sleep_for(kProbePoll);
    }
  }

  for (int attempt = 1; attempt <= kLivenessProbeCount; ++attempt) {
    const std::uint64_t nonce = nonce_counter.fetch_add(1) + 1;
    // A failed eval costs an attempt without waiting for the timeout.
    if (auto evaluated = main->eval(probe_script(nonce)); !evaluated.ok()) {
      log::warn(kTarget, "[WebviewRecovery] eval failed on probe {} - treating attempt as dead",
                nonce);
    } else {
      const auto deadline = std::chrono::steady_clock::now() + kProbeTimeout;
      while (std::chrono::steady_clock::now() < deadline) {
        // A larger nonce also proves the page alive: a probe waiting for 3 accepts 4 from a
        // concurrent probe. A late answer to 3 does not satisfy a wait for 4.
        if (last_pong_nonce.load() >= nonce) {
          log::info(kTarget, "[WebviewRecovery] probe {} answered - page alive", nonce);
          return;
        }
        std::this_thread::sleep_for(kProbePoll);
      }
    }
    log::warn(kTarget, "[WebviewRecovery] probe {} unanswered after {}ms (strike {}/{})", nonce,
              kProbeTimeout.count(), attempt, kLivenessProbeCount);
  }

  std::int64_t last = last_reload_at.load();
  // With a last reload at 1000, a probe at 1029 is skipped and one at 1030 may reload.
  if (last != 0 && wall_clock()() - last < kReloadDebounceSecs) {
    log::warn(kTarget, "[WebviewRecovery] page dead but within reload debounce ({}s) - skipping",
              kReloadDebounceSecs);
    return;
  }
  // If two probes both read 1000, the first to store its time wins; the other's exchange fails and
  // it leaves without reloading.
  if (!last_reload_at.compare_exchange_strong(last, wall_clock()())) {
    log::warn(kTarget, "[WebviewRecovery] another probe already claimed the reload - skipping");
    return;
  }
  log::warn(kTarget, "[WebviewRecovery] page unresponsive - reloading main window");
  auto reloaded = main->reload();
  if (reloaded.ok()) return;
  log::error(kTarget, "[WebviewRecovery] reload failed: {} - navigating to current URL as fallback",
             reloaded.error().to_string());
  // The shell reloads by navigating to the current page, so a failed reload has no second way.
  auto url = main->url();
  if (!url.ok()) return;
  if (auto again = main->reload(); !again.ok()) {
    log::error(kTarget, "[WebviewRecovery] navigate fallback also failed: {}",
               again.error().to_string());
  }
}

void set_wall_clock_for_testing(std::function<std::int64_t()> now) {
  wall_clock() = now ? std::move(now) : std::function<std::int64_t()>(system_seconds);
}

void reset_for_testing() {
  nonce_counter = 0;
  last_pong_nonce = 0;
  last_reload_at = 0;
}

void register_webview_recovery_commands(Dispatcher& d) {
  d.add("webview_liveness_pong", [](const CommandCall& c) -> CommandResult {
    auto nonce = shell::arg<std::uint64_t>(c.invoke, "nonce");
    if (!nonce.ok()) return base::Err(std::move(nonce).error());
    record_liveness_pong(c.invoke.window_label, *nonce);
    return nlohmann::json(nullptr);
  });
  d.add("simulate_webview_death", [](const CommandCall&) -> CommandResult {
    return base::Err(std::string("simulate_webview_death is disabled in release builds"));
  });
}

}  // namespace app_lib::webview_recovery
