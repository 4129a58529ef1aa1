/*
 * Carries out the page's sign-in commands: most bodies pass the stored sign-in record to the auth
 * service and turn its result into JSON or an error text. Login completion sets the shared
 * signed-in flag, handles the first autostart and refreshes the tray, but starts no monitoring;
 * the page asks for that later through one of two gates, which test the sign-in again. Logout
 * clears the flag before it stops the monitor, and a mutex shared with the gates keeps a late
 * start from surviving it. Neighbouring subsystems are reached through optional hooks, so each use
 * tests whether its hook is set.
 */
#include "commands/auth.h"

#include <algorithm>
#include <cctype>

#include "app_config.h"
#include "app_stores.h"
#include "base/log.h"
#include "base/thread_annotations.h"
#include "commands/dispatcher.h"
#include "platform/opener.h"
#include "services/app_state.h"
#include "services/auth_service.h"
#include "shell/plugins/autostart.h"
#include "utils/api_urls.h"
#include "windows/window_services.h"

namespace app_lib {
namespace {

using nlohmann::json;

constexpr const char* kTarget = kAuthCommandsTarget;
constexpr const char* kAuthStateChanged = "auth-state-changed";

// The scheme of an absolute URL, lower-cased; empty when `url` does not start with one.
std::string url_scheme(std::string_view url) {
  // "HTTPS:x" gives "https". "/a:b" and "1a:b" give an empty string, because the first character
  // must be a letter; digits, "+", "-" and "." are accepted from the second on.
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    // The cast matters: the cctype functions have undefined behaviour for negative values, which a
    // plain char outside ASCII can have.
    auto c = static_cast<unsigned char>(url[i]);
    bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return {};
    scheme.push_back(static_cast<char>(std::tolower(c)));
  }
  return scheme;
}

std::string api_base_url(const Container& c, const AuthHooks& h) {
  return h.api_base_url ? h.api_base_url() : c.api_urls->api();
}

base::Status<AppError> update_tray(const shell::AppHandle& app, const AuthHooks&) {
  return window_services(app)->update_tray_menu();
}

// The hook wins over the managed facility. A missing facility is an error rather than a silent
// success, so the caller does not record autostart as enabled.
base::Status<std::string> enable_autostart(const shell::AppHandle& app, const AuthHooks& h) {
  if (h.enable_autostart) return h.enable_autostart(app);
  auto autostart = app.try_state<shell::plugins::Autostart>();
  if (!autostart) return base::Err(std::string("the autostart facility is not installed"));
  return autostart->enable();
}

// Orders a gate's check and start against a sign-out's stop: a start that passed its check
// before the sign-out is stopped by it, and one checked after it sees the sign-out.
base::Mutex& monitor_gate_mutex() {
  // A function-local static is built on first use, and the language makes that safe when several
  // threads arrive at once.
  static base::Mutex mutex;
  return mutex;
}

// The shared body of the two monitoring start gates; only the log texts differ.
struct GateTexts {
  const char* opening;
  const char* signed_out;
  const char* disabled;
  const char* starting;
};

// Both refusals answer the same empty success as a start, so the page cannot tell them apart; only
// the log does. An error comes solely from the monitor's own start.
CommandResult monitoring_gate(const shell::AppHandle& app, Container& c, const AuthHooks& h,
                              const GateTexts& texts) {
  base::log::info(kTarget, "{}", texts.opening);
  // Held from the sign-in test until start returns. If it were released in between, a logout could
  // run its stop first and the monitor would then start for a signed-out user.
  base::MutexLock lock(monitor_gate_mutex());
  if (!c.auth_service->may_monitor(auth_store(app))) {
    base::log::info(kTarget, "{}", texts.signed_out);
    return unit();
  }
  bool enabled = h.read_mic_monitoring_enabled ? h.read_mic_monitoring_enabled(app) : true;
  if (!enabled) {
    base::log::info(kTarget, "{}", texts.disabled);
    return unit();
  }
  base::log::info(kTarget, "{}", texts.starting);
  if (!h.monitor) return unit();
  auto started = h.monitor->start(app, c);
  if (!started.ok()) return base::Err(std::move(started).error());
  return unit();
}

}  // namespace

// Without "?" or "#" the search gives npos, and substr then takes the whole text;
// "page?code=1#top" becomes "page".
std::string loggable_url(std::string_view url) {
  return std::string(url.substr(0, url.find_first_of("?#")));
}

CommandResult request_desktop_auth(const shell::AppHandle& app, Container& c, const AuthHooks& h) {
  auto request = c.auth_service->request_desktop_auth(auth_store(app), api_base_url(c, h));
  if (!request.ok()) return base::Err(request.error().to_string());
  return to_json(request.value());
}

CommandResult check_auth_status(const shell::AppHandle& app, Container& c, const AuthHooks& h) {
  auto status = c.auth_service->check_auth_status(auth_store(app), api_base_url(c, h));
  if (!status.ok()) return base::Err(status.error().to_string());
  return to_json(status.value());
}

namespace {

// The hook, for the checks of open_in_browser.
class HookOpener final : public platform::Opener {
 public:
  // Keeps a reference, not a copy, so the function must outlive this object. It may be empty as
  // long as open is not called.
  explicit HookOpener(const std::function<base::Status<std::string>(const std::string&)>& open)
      : open_(open) {}
  base::Status<std::string> open(const std::string& uri) override { return open_(uri); }

 private:
  const std::function<base::Status<std::string>(const std::string&)>& open_;
};

}  // namespace

// The scheme is compared in lower case, but the URL is handed on exactly as it came. Text without
// a valid scheme, such as a bare path, yields an empty scheme and is refused as well.
base::Status<std::string> open_in_browser(const std::string& url, platform::Opener& opener) {
  const std::string scheme = url_scheme(url);
  if (scheme != "http" && scheme != "https" && scheme != "mailto") {
    return base::Err(std::string("only http, https and mailto URLs are opened"));
  }
  return opener.open(url);
}

// c may be null, unlike in the other bodies.
CommandResult open_browser(const std::string& url, Container* c, const AuthHooks& h) {
  base::log::info(kTarget, "Opening browser with URL: {}", loggable_url(url));
  HookOpener hook(h.open_url);
  // Must come before the choice below, which dereferences c and its opener whenever no hook is
  // set.
  if (!h.open_url && (c == nullptr || !c->opener)) {
    return base::Err(std::string("Failed to open browser: the program is not set up"));
  }
  auto opened = h.open_url ? open_in_browser(url, hook) : open_in_browser(url, *c->opener);
  if (!opened.ok()) return base::Err("Failed to open browser: " + opened.error());
  return unit();
}

// Nothing stored is a normal answer, the empty unit, not an error; otherwise the page gets an
// array of two elements.
CommandResult get_stored_auth(const shell::AppHandle& app, Container& c) {
  auto stored = c.auth_service->get_stored_auth(auth_store(app));
  if (!stored) return unit();
  return json::array({stored->first, stored->second});
}

// The tray is refreshed even when clearing failed, and a tray failure is only logged. The clearing
// result is kept aside and decides the answer at the end.
CommandResult clear_auth(const shell::AppHandle& app, Container& c, const AuthHooks& h) {
  base::log::info(kTarget, "Clearing authentication data...");
  auto cleared = c.auth_service->clear_auth(auth_store(app));
  if (auto tray = update_tray(app, h); !tray.ok()) {
    base::log::error(kTarget, "Failed to update system tray menu after clearing auth: {}",
                     tray.error().to_string());
  }
  if (!cleared.ok()) return base::Err(cleared.error().to_string());
  return unit();
}

CommandResult is_authenticated(const shell::AppHandle& app, Container& c) {
  return json(c.auth_service->is_authenticated(auth_store(app)));
}

CommandResult has_autostart_been_enabled_for_user(const shell::AppHandle& app, Container& c) {
  return json(c.auth_service->has_autostart_been_enabled_for_user(auth_store(app)));
}

CommandResult handle_login_completion(const shell::AppHandle& app, Container& c,
                                      const AuthHooks& h) {
  base::log::info(kTarget,
                  "Handling login completion - deferring mic monitoring until permissions granted");
  // Runs before the flag is touched, which lets a test place a sign-out in exactly this gap.
  if (h.before_signed_in_flag) h.before_signed_in_flag();
  // Only a completed sign-in that is stored marks the process signed in: a page cannot sign
  // the process in by calling this alone. Nor can a page that re-checks its sign-in while a
  // sign-out goes on (the record is removed only after handle_logout): after a sign-out the
  // flag stays false until a new sign-in completes.
  if (!c.auth_service->set_signed_in(auth_store(app), *c.app_state->authenticated)) {
    base::log::warn(kTarget,
                    "No completed sign-in is stored, or a sign-out came since - login completion "
                    "ignored");
    return unit();
  }

  // Autostart is switched on once per user, so someone who later turns it off is not overruled at
  // the next sign-in. The development branch leaves no mark, so a later sign-in in another build
  // can still enable it.
  if (c.auth_service->has_autostart_been_enabled_for_user(auth_store(app))) {
    base::log::info(kTarget, "Autostart already enabled for this user - skipping");
  } else if (h.development_build && h.development_build()) {
    base::log::info(kTarget,
                    "Development build (run from its build tree): no login autostart entry is "
                    "written at sign-in; switch it on in the settings to have one");
  } else {
    base::log::info(kTarget, "First successful login detected - enabling autostart");
    // The preference and the mark are written only after enabling succeeded. A failure here is
    // logged and the login still completes, with the step not recorded as done.
    if (auto enabled = enable_autostart(app, h); !enabled.ok()) {
      base::log::error(kTarget, "Failed to enable autostart on first login: {}", enabled.error());
    } else {
      base::log::info(kTarget, "Autostart enabled successfully on first login");
      if (h.save_autostart_preference) h.save_autostart_preference(app, true);
      if (auto marked = c.auth_service->mark_autostart_enabled(auth_store(app)); !marked.ok()) {
        base::log::error(kTarget, "Failed to mark autostart as enabled: {}",
                         marked.error().to_string());
      }
    }
  }

  if (auto tray = update_tray(app, h); !tray.ok()) {
    base::log::error(kTarget, "Failed to update system tray menu after login: {}",
                     tray.error().to_string());
  }
  base::log::info(kTarget,
                  "Login completion handled - mic monitoring will start after permission check");
  return unit();
}

// Each step runs whatever became of the one before: failures are logged and the answer is always
// success, so a panel or tray problem cannot keep the monitor running.
CommandResult handle_logout(const shell::AppHandle& app, Container& c, const AuthHooks& h) {
  base::log::info(kTarget,
                  "Handling logout - stopping mic monitoring service (preserving user preference)");
  // Comes first, before the gate mutex is taken: a gate that gets the mutex after the stop below
  // must already find the user signed out.
  c.auth_service->set_signed_out(*c.app_state->authenticated);

  if (auto hidden = window_services(app)->hide_ask_panel(); !hidden.ok()) {
    base::log::error(kTarget, "Failed to hide Ask Pellix panel on logout: {}", hidden.error());
  }
  // Every window's page re-checks its sign-in on this event, so that none stays signed in.
  if (auto sent = app.emit(kAuthStateChanged, nullptr); !sent.ok()) {
    base::log::error(kTarget, "Failed to emit auth-state-changed to the windows on logout: {}",
                     sent.error().to_string());
  }
  if (h.monitor) {
    // Waits for a gate that is in the middle of starting, so that the stop finds the monitor it
    // started.
    base::MutexLock lock(monitor_gate_mutex());
    h.monitor->stop(c);
  }
  if (auto tray = update_tray(app, h); !tray.ok()) {
    base::log::error(kTarget, "Failed to update system tray menu after logout: {}",
                     tray.error().to_string());
  }
  return unit();
}

CommandResult start_mic_monitoring_if_authenticated(const shell::AppHandle& app, Container& c,
                                                    const AuthHooks& h) {
  // The texts are matched to GateTexts by position: opening, signed out, disabled, starting.
  return monitoring_gate(app, c, h,
                         {"Checking authentication before starting mic monitoring",
                          "User not authenticated - skipping mic monitoring startup",
                          "Mic monitoring disabled in settings - skipping startup",
                          "User authenticated and monitoring enabled - starting mic monitoring"});
}

// The sign-in is tested again here, since the user may have signed out while the permissions were
// being granted.
CommandResult start_mic_monitoring_after_permissions(const shell::AppHandle& app, Container& c,
                                                     const AuthHooks& h) {
  return monitoring_gate(app, c, h,
                         {"Starting mic monitoring after permissions granted",
                          "User no longer authenticated - skipping mic monitoring",
                          "Mic monitoring disabled in settings - skipping",
                          "Starting mic monitoring with confirmed permissions"});
}

void register_auth_commands(Dispatcher& dispatcher, AuthHooks hooks) {
  // One immutable copy of the hooks is shared by the registered commands and lives as long as the
  // last of them.
  auto h = std::make_shared<const AuthHooks>(std::move(hooks));
  using Body = CommandResult (*)(const shell::AppHandle&, Container&, const AuthHooks&);
  // The helper captures by reference because it is used only within this function; the command it
  // adds captures by value, as it runs after this function has returned. It relies on the
  // dispatcher having set call.container.
  auto with_hooks = [&](std::string_view name, Body body) {
    dispatcher.add(
        name, [h, body](const CommandCall& call) { return body(call.app, *call.container, *h); });
  };
  using PlainBody = CommandResult (*)(const shell::AppHandle&, Container&);
  auto plain = [&](std::string_view name, PlainBody body) {
    dispatcher.add(name,
                   [body](const CommandCall& call) { return body(call.app, *call.container); });
  };

  with_hooks("request_desktop_auth", &request_desktop_auth);
  with_hooks("check_auth_status", &check_auth_status);
  // Registered by hand because it takes an argument and accepts a missing Container, which the
  // helpers above dereference. A missing or mistyped url is answered with the extraction error
  // before anything is opened.
  dispatcher.add("open_browser", [h](const CommandCall& call) -> CommandResult {
    auto url = shell::arg<std::string>(call.invoke, "url");
    if (!url.ok()) return base::Err(std::move(url).error());
    // The command takes no state of its own: the opener is the program's, in its Container.
    return open_browser(url.value(), call.app.try_state<Container>().get(), *h);
  });
  plain("get_stored_auth", &get_stored_auth);
  with_hooks("clear_auth", &clear_auth);
  plain("is_authenticated", &is_authenticated);
  plain("has_autostart_been_enabled_for_user", &has_autostart_been_enabled_for_user);
  with_hooks("handle_login_completion", &handle_login_completion);
  with_hooks("handle_logout", &handle_logout);
  with_hooks("start_mic_monitoring_if_authenticated", &start_mic_monitoring_if_authenticated);
  with_hooks("start_mic_monitoring_after_permissions", &start_mic_monitoring_after_permissions);
}

}  // namespace app_lib
