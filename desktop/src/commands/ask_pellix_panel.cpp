/*
 * Puts the feature restriction in front of the panel service and offers both as page commands. A
 * request to show, toggle or expand passes is_blocked first, then with_service finds the service
 * and runs one call on it; hiding and collapsing skip the first test. The one piece of state held
 * here is the screenshot clearer, a callback registered from elsewhere and kept under its own
 * mutex. The registration at the end turns each status into a command answer.
 */
#include "commands/ask_pellix_panel.h"

#include <mutex>

#include "base/log.h"
#include "base/thread_annotations.h"
#include "commands/dispatcher.h"
#include "container.h"
#include "services/app_state.h"
#include "windows/ask_pellix_panel_service.h"

namespace app_lib {

namespace commands::ask_pellix_panel {
namespace {

using Status = base::Status<std::string>;

base::Mutex clearer_mutex;
std::function<void()> pending_screenshot_clearer GUARDED_BY(clearer_mutex);

// Copies the callback under the lock and runs it after the lock is released, so a slow clearer
// does not hold up a registration and one that registers a new clearer cannot deadlock here. An
// empty function, the state before any registration, is skipped.
void clear_pending_screenshot() {
  std::function<void()> clear;
  {
    base::MutexLock lock(clearer_mutex);
    clear = pending_screenshot_clearer;
  }
  if (clear) clear();
}

constexpr const char* kNotAvailable = "Ask Pellix panel service not available";

// The application's panel service, built once by the set-up.
template <class Fn>
Status with_service(const shell::AppHandle& app, Fn&& fn) {
  auto service = ask_pellix_panel_service::of(app);
  if (!service) return base::Err(std::string(kNotAvailable));
  return fn(*service);
}

}  // namespace

// Fails closed: without a Container there is no state to ask, so the panel counts as blocked.
bool is_blocked(const shell::AppHandle& app) {
  auto container = app.try_state<Container>();
  return !container || container->app_state->ask_pellix_panel_blocked();
}

Status show_ask_pellix_panel(const shell::AppHandle& app) {
  if (is_blocked(app)) {
    base::log::info(kTarget, "[PANEL] Features restricted — refusing to show Ask Pellix panel");
    return base::ok();
  }
  return with_service(app, [&](AskPellixPanelService& s) { return s.show(app); });
}

Status toggle_ask_pellix_panel(const shell::AppHandle& app) {
  if (is_blocked(app)) {
    base::log::info(kTarget, "[PANEL] Features restricted — refusing to toggle Ask Pellix panel");
    return base::ok();
  }
  return with_service(app, [&](AskPellixPanelService& s) { return s.toggle(app); });
}

// Only expanding is tested: with expanded false the condition short-circuits, so a panel can still
// be collapsed after the restriction sets in.
Status set_ask_pellix_panel_expanded(const shell::AppHandle& app, bool expanded) {
  if (expanded && is_blocked(app)) {
    base::log::info(kTarget, "[PANEL] Features restricted — refusing to expand Ask Pellix panel");
    return base::ok();
  }
  return with_service(app, [&](AskPellixPanelService& s) { return s.set_expanded(app, expanded); });
}

// The screenshot is dropped first, even when no service exists. The collapse result is ignored so
// that hiding is still tried after a failed collapse; the answer is that of the hide.
Status close_ask_pellix_panel(const shell::AppHandle& app) {
  clear_pending_screenshot();
  return with_service(app, [&](AskPellixPanelService& s) {
    (void)s.set_expanded(app, false);
    return s.hide(app);
  });
}

void set_pending_screenshot_clearer(std::function<void()> clear) {
  base::MutexLock lock(clearer_mutex);
  pending_screenshot_clearer = std::move(clear);
}

}  // namespace commands::ask_pellix_panel

namespace {

CommandResult answer(base::Status<std::string> s) {
  if (!s.ok()) return base::Err(std::move(s).error());
  return unit();
}

}  // namespace

void register_ask_panel_commands(Dispatcher& d) {
  namespace p = commands::ask_pellix_panel;
  using Service = AskPellixPanelService;
  d.add("init_ask_pellix_panel", [](const CommandCall& c) {
    return answer(p::with_service(c.app, [&](Service& s) { return s.init(c.app); }));
  });
  d.add("show_ask_pellix_panel",
        [](const CommandCall& c) { return answer(p::show_ask_pellix_panel(c.app)); });
  d.add("hide_ask_pellix_panel", [](const CommandCall& c) {
    return answer(p::with_service(c.app, [&](Service& s) { return s.hide(c.app); }));
  });
  d.add("toggle_ask_pellix_panel",
        [](const CommandCall& c) { return answer(p::toggle_ask_pellix_panel(c.app)); });
  d.add("close_ask_pellix_panel",
        [](const CommandCall& c) { return answer(p::close_ask_pellix_panel(c.app)); });
  d.add("is_ask_pellix_panel_visible", [](const CommandCall& c) -> CommandResult {
    auto service = ask_pellix_panel_service::of(c.app);
    if (!service) return base::Err(std::string(p::kNotAvailable));
    auto visible = service->is_visible(c.app);
    if (!visible.ok()) return base::Err(visible.error());
    return nlohmann::json(*visible);
  });
  d.add("set_ask_pellix_panel_expanded", [](const CommandCall& c) {
    return with_args<bool>(c, {"expanded"}, [&](bool expanded) {
      return answer(p::set_ask_pellix_panel_expanded(c.app, expanded));
    });
  });
  // Answers success even when there is no service to mark.
  d.add("ask_pellix_panel_react_ready", [](const CommandCall& c) {
    if (auto service = ask_pellix_panel_service::of(c.app)) service->mark_ready();
    return unit();
  });
}

}  // namespace app_lib
