#include "commands/chat_transfer.h"

#include <map>
#include <mutex>

#include "base/log.h"
#include "commands/dispatcher.h"
#include "shell/events.h"

namespace app_lib {

namespace commands::window {
namespace {

std::mutex transfers_mutex;
std::map<std::string, std::string>& pending() {  // guarded by transfers_mutex
  static std::map<std::string, std::string> map;
  return map;
}

}  // namespace

void store_chat_transfer(const shell::AppHandle& app, std::string direction, std::string payload) {
  {
    std::lock_guard lock(transfers_mutex);
    pending().insert_or_assign(direction, payload);
  }
  const std::string event = direction + "-transfer-ready";
  if (!shell::is_valid_event_name(event)) {
    base::log::error(kChatTransferTarget, "[CHAT TRANSFER] Failed to emit {}: {}", event,
                     "invalid event name: only lower-case letters, digits, '-', ':' and '/' are allowed");
  } else if (auto emitted = app.emit(event, nlohmann::json(payload)); !emitted.ok()) {
    base::log::error(kChatTransferTarget, "[CHAT TRANSFER] Failed to emit {}: {}", event,
                     emitted.error().to_string());
  }
  if (direction == kPanelToMain) {
    if (auto emitted = app.emit(kNavigateToAskEvent, nullptr); !emitted.ok()) {
      base::log::error(kChatTransferTarget, "[CHAT TRANSFER] Failed to emit navigate-to-ask-pellix: {}",
                       emitted.error().to_string());
    }
  }
}

std::optional<std::string> get_pending_chat_transfer(const std::string& direction) {
  std::lock_guard lock(transfers_mutex);
  auto node = pending().extract(direction);
  if (!node) return std::nullopt;
  return std::move(node.mapped());
}

void reset_chat_transfers_for_testing() {
  std::lock_guard lock(transfers_mutex);
  pending().clear();
}

}  // namespace commands::window

void register_chat_transfer_commands(Dispatcher& d) {
  d.add("store_chat_transfer", [](const CommandCall& c) {
    return with_args<std::string, std::string>(c, {"direction", "payload"}, [&](std::string direction, std::string payload) {
      commands::window::store_chat_transfer(c.app, std::move(direction), std::move(payload));
      return unit();
    });
  });
  d.add("get_pending_chat_transfer", [](const CommandCall& c) {
    return with_args<std::string>(c, {"direction"}, [](std::string direction) -> CommandResult {
      auto taken = commands::window::get_pending_chat_transfer(direction);
      if (!taken) return nlohmann::json(nullptr);
      return nlohmann::json(std::move(*taken));
    });
  });
}

}  // namespace app_lib
