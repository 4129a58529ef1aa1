// The liveness probe of the page in "main": asks the page to call webview_liveness_pong back
// with a fresh nonce, twice at most, and reloads the page when neither answer comes within
// 2 s, at most once every 30 s across the process. A page still loading is probed once its
// load has ended (after 20 s at most), so a slow first load is not taken for a dead page.
//
// Only nonces that were handed out count, and only an answer from the page of "main": a pong
// with a nonce never issued, or from another window, changes nothing.
//
// Thread-safety: the probe runs in a runtime task (it sleeps between looks); the pong runs on
// the UI thread; the shared values are atomics.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "shell/app.h"

namespace app_lib {
class Dispatcher;
}

namespace app_lib::webview_recovery {

inline constexpr const char* kTarget = "app_lib::setup::webview_recovery";
inline constexpr int kLivenessProbeCount = 2;
inline constexpr std::chrono::milliseconds kProbeTimeout{2000};
inline constexpr std::chrono::milliseconds kProbePoll{100};
inline constexpr std::chrono::milliseconds kPageLoadWait{20000};
inline constexpr std::int64_t kReloadDebounceSecs = 30;

// The probe; returns when the page answered, was reloaded, or no probe was due.
void probe_webview_liveness(const shell::AppHandle& app);

// The pong: raises the largest answered nonce when `nonce` was handed out and the caller is
// "main"; otherwise nothing.
void record_liveness_pong(const std::string& window_label, std::uint64_t nonce);

// The script of one attempt.
std::string probe_script(std::uint64_t nonce);

// The wall clock in whole seconds (0 before the epoch); tests replace it.
void set_wall_clock_for_testing(std::function<std::int64_t()> now);
// Back to the start values (no nonce handed out, no answer, no reload).
void reset_for_testing();

void register_webview_recovery_commands(Dispatcher& dispatcher);

}  // namespace app_lib::webview_recovery
