/*
 * Reads, switches and repairs the login autostart entry and keeps the stored preference in step
 * with it. The command functions go through null-checking helpers to the plug-in, turn a failure
 * into one text that is both logged and returned, and otherwise answer JSON. The core functions
 * take the store opener and the plug-in pointer as parameters, while the AppHandle overloads and
 * the registered lambdas look both up for each call. verify_autostart compares the preference with
 * the entry and only logs its failures, as it has no return value.
 */
#include "commands/autostart.h"

#include "base/log.h"
#include "commands/app_services.h"
#include "commands/dispatcher.h"
#include "commands/settings.h"
#include "shell/app.h"
#include "shell/plugins/autostart.h"
#include "utils/build_tree.h"

namespace app_lib {
namespace window {
namespace {

constexpr const char* kTarget = kAutostartTarget;
// Shared by the three helpers below, so a null plug-in gives the same error text whichever
// operation was asked for.
const std::string kNoPlugin = "autostart plug-in not available";

// An error here means the state could not be learned, which is different from a successful false.
// is_auto_start_enabled passes that difference on to the page, while verify_autostart treats both
// as not enabled.
base::Result<bool, std::string> entry_exists(const shell::plugins::Autostart* autostart) {
  if (autostart == nullptr) return base::Err(kNoPlugin);
  return autostart->is_enabled();
}

base::Status<std::string> create_entry(const shell::plugins::Autostart* autostart) {
  if (autostart == nullptr) return base::Err(kNoPlugin);
  return autostart->enable();
}

base::Status<std::string> remove_entry(const shell::plugins::Autostart* autostart) {
  if (autostart == nullptr) return base::Err(kNoPlugin);
  return autostart->disable();
}

const char* preference_text(std::optional<bool> preference) {
  if (!preference) return "None";
  return *preference ? "Some(true)" : "Some(false)";
}

}  // namespace

std::optional<bool> read_autostart_preference(const StoreOpener& store) {
  auto opened = store();
  if (!opened.ok()) return std::nullopt;
  auto value = (*opened)->get(settings::kAutostartEnabled);
  // A value of another JSON type counts as no preference: the string "true" or the number 1 yields
  // none, and get<bool>() is reached only for a real boolean, so it cannot throw a type error.
  if (!value || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

// Returns nothing, so callers cannot see a failed save: enable_auto_start and disable_auto_start
// still answer success once the entry itself has changed.
void save_autostart_preference(const StoreOpener& store, bool enabled) {
  auto opened = store();
  if (!opened.ok()) {
    base::log::error(kTarget, "Failed to open settings store to save autostart preference");
    return;
  }
  (*opened)->set(settings::kAutostartEnabled, enabled);
  if (auto saved = (*opened)->save(); !saved.ok()) {
    base::log::error(kTarget, "Failed to save autostart preference: {}", saved.error());
    return;
  }
  base::log::info(kTarget, "Saved autostart preference: {}", enabled);
}

// The one command here that needs no store: it answers from the entry alone, so the stored
// preference may say something else.
CommandResult is_auto_start_enabled(const shell::plugins::Autostart* autostart) {
  auto exists = entry_exists(autostart);
  if (!exists.ok()) {
    std::string text = "Failed to check auto start status: " + exists.error();
    base::log::error(kTarget, "{}", text);
    return base::Err(std::move(text));
  }
  base::log::info(kTarget, "Auto start status: {}", *exists);
  return nlohmann::json(*exists);
}

CommandResult enable_auto_start(const StoreOpener& store,
                                const shell::plugins::Autostart* autostart) {
  base::log::info(kTarget, "Enabling auto start");
  if (auto created = create_entry(autostart); !created.ok()) {
    std::string text = "Failed to enable auto start: " + created.error();
    base::log::error(kTarget, "{}", text);
    return base::Err(std::move(text));
  }
  base::log::info(kTarget, "Auto start enabled successfully");
  // Reached only after create_entry succeeded. With true stored, verify_autostart will try to
  // create the entry again if it is missing at a later check.
  save_autostart_preference(store, true);
  return nlohmann::json(nullptr);
}

CommandResult disable_auto_start(const StoreOpener& store,
                                 const shell::plugins::Autostart* autostart) {
  base::log::info(kTarget, "Disabling auto start");
  if (auto removed = remove_entry(autostart); !removed.ok()) {
    std::string text = "Failed to disable auto start: " + removed.error();
    base::log::error(kTarget, "{}", text);
    return base::Err(std::move(text));
  }
  base::log::info(kTarget, "Auto start disabled successfully");
  // Without this step a stored true would outlive the removed entry, and the next verify_autostart
  // outside a development build would take the entry for lost and create it again.
  save_autostart_preference(store, false);
  return nlohmann::json(nullptr);
}

void verify_autostart(const StoreOpener& store, const shell::plugins::Autostart* autostart,
                      bool development_build) {
  const auto preference = read_autostart_preference(store);
  auto exists = entry_exists(autostart);
  // A failed query and a null plug-in both count as not enabled. With the preference on, the check
  // then goes on to create_entry, whose own error is logged if that fails too.
  const bool os_enabled = exists.ok() && *exists;
  base::log::info(kTarget, "Autostart verification \u2014 preference: {}, OS enabled: {}",
                  preference_text(preference), os_enabled);
  // Placed after the report, so a development build still logs the preference and the entry state
  // before it leaves without touching either.
  if (development_build) {
    // Its entry would start the build tree's program at every login.
    base::log::info(kTarget,
                    "Development build (run from its build tree): the login autostart entry is "
                    "neither written nor changed at start");
    return;
  }
  if (os_enabled && autostart != nullptr) {
    // An entry left by another copy of the program (a build tree's) starts this one from now on.
    if (auto followed = autostart->follow_program(); !followed.ok()) {
      // A failure here ends nothing by itself: the entry exists, so the test below returns in any
      // case.
      base::log::error(kTarget, "Failed to update the autostart entry: {}", followed.error());
    } else if (*followed) {
      base::log::info(kTarget, "Autostart entry {} now starts the running program",
                      autostart->entry_path().string());
    }
  }
  // Only a stored true with no entry passes. A stored false and a missing preference both differ
  // from optional(true), so neither leads to a new entry, and an existing entry is left as it is.
  if (preference != std::optional<bool>(true) || os_enabled) return;
  base::log::info(kTarget,
                  "Autostart preference is enabled but OS entry is missing \u2014 re-enabling");
  if (auto created = create_entry(autostart); !created.ok()) {
    base::log::error(kTarget, "Failed to re-enable autostart: {}", created.error());
    return;
  }
  base::log::info(kTarget, "Autostart re-enabled successfully after verification");
}

void save_autostart_preference(const shell::AppHandle& app, bool enabled) {
  save_autostart_preference(settings_store(app), enabled);
}

// The local `autostart` keeps its hold on the plug-in state for the whole check, since the
// overload it calls receives only the raw pointer. That pointer is null when the state is not
// registered.
void verify_autostart(const shell::AppHandle& app) {
  auto autostart = app.try_state<shell::plugins::Autostart>();
  verify_autostart(settings_store(app), autostart.get(), utils::is_development_build());
}

}  // namespace window

// Each lambda looks the plug-in up when the command is called, not at registration, so
// registration does not need the plug-in to exist yet. An absent one becomes an error answer
// through the null checks above.
void register_autostart_commands(Dispatcher& dispatcher) {
  dispatcher.add("is_auto_start_enabled", [](const CommandCall& call) {
    auto autostart = call.app.try_state<shell::plugins::Autostart>();
    return window::is_auto_start_enabled(autostart.get());
  });
  dispatcher.add("enable_auto_start", [](const CommandCall& call) {
    auto autostart = call.app.try_state<shell::plugins::Autostart>();
    return window::enable_auto_start(settings_store(call.app), autostart.get());
  });
  dispatcher.add("disable_auto_start", [](const CommandCall& call) {
    auto autostart = call.app.try_state<shell::plugins::Autostart>();
    return window::disable_auto_start(settings_store(call.app), autostart.get());
  });
}

}  // namespace app_lib
