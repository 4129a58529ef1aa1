/*
 * Hands a chat's text from one page to another through a mailbox and announces it by events.
 * Storing puts the text in the mailbox and then emits, and fetching takes it out again. Event
 * failures are only logged, because the stored text can still be fetched.
 */
#include "commands/chat_transfer.h"

#include "base/log.h"
#include "commands/dispatcher.h"
#include "container.h"
#include "services/chat_transfers.h"
#include "shell/events.h"

namespace app_lib {

namespace commands::window {

void store_chat_transfer(const shell::AppHandle& app, ChatTransfers& mailbox, std::string direction,
                         std::string payload) {
  // Must come before the emits: a page that answers the event by calling get_pending_chat_transfer
  // has to find the text already waiting. The payload is used again for the event, so it must not
  // be moved here.
  mailbox.put(direction, payload);
  // For example, "main-to-panel" becomes "main-to-panel-transfer-ready". A direction with a space
  // or a capital letter fails the check below and is logged instead of emitted.
  const std::string event = direction + "-transfer-ready";
  if (!shell::is_valid_event_name(event)) {
    base::log::error(
        kChatTransferTarget, "[CHAT TRANSFER] Failed to emit {}: {}", event,
        "invalid event name: only lower-case letters, digits, '-', ':' and '/' are allowed");
  } else if (auto emitted = app.emit(event, nlohmann::json(payload)); !emitted.ok()) {
    base::log::error(kChatTransferTarget, "[CHAT TRANSFER] Failed to emit {}: {}", event,
                     emitted.error().to_string());
  }
  // Independent of the outcome above, so a failed ready event does not hold back the navigation.
  if (direction == kPanelToMain) {
    if (auto emitted = app.emit(kNavigateToAskEvent, nullptr); !emitted.ok()) {
      base::log::error(kChatTransferTarget,
                       "[CHAT TRANSFER] Failed to emit navigate-to-ask-pellix: {}",
                       emitted.error().to_string());
    }
  }
}

std::optional<std::string> get_pending_chat_transfer(ChatTransfers& mailbox,
                                                     const std::string& direction) {
  return mailbox.take(direction);
}

}  // namespace commands::window

// The table does not mark these two commands as taking the Container, so run_command leaves
// call.container null and each body looks the Container up itself.
void register_chat_transfer_commands(Dispatcher& d) {
  d.add("store_chat_transfer", [](const CommandCall& c) {
    return with_args<std::string, std::string>(
        c, {"direction", "payload"}, [&](std::string direction, std::string payload) {
          auto container = c.app.try_state<Container>();
          if (!container) {
            base::log::error(commands::window::kChatTransferTarget,
                             "[CHAT TRANSFER] Failed to store {}: {}", direction,
                             "container not available");
            // Answers success although nothing was stored; the log entry is the only trace of it.
            return unit();
          }
          commands::window::store_chat_transfer(c.app, *container->chat_transfers,
                                                std::move(direction), std::move(payload));
          return unit();
        });
  });
  d.add("get_pending_chat_transfer", [](const CommandCall& c) {
    return with_args<std::string>(c, {"direction"}, [&](std::string direction) -> CommandResult {
      auto container = c.app.try_state<Container>();
      // The page gets null here just as it does when nothing waits, so it cannot tell the two
      // cases apart.
      if (!container) return nlohmann::json(nullptr);
      auto taken =
          commands::window::get_pending_chat_transfer(*container->chat_transfers, direction);
      if (!taken) return nlohmann::json(nullptr);
      return nlohmann::json(std::move(*taken));
    });
  });
}

}  // namespace app_lib
