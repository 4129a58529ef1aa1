// Chat transfer: a chat moving between the main window's Ask page and the Ask panel. The page
// giving it away stores its state (an opaque text) under a direction ("main-to-panel",
// "panel-to-main"); the latest text per direction waits here for a page that loads later, and
// "{direction}-transfer-ready" announces it at once to pages already listening. A store under
// "panel-to-main" also emits "navigate-to-ask-pellix" so that "main" opens its Ask page.
//
// A direction becomes part of an event name: one that would make a name outside the bus's
// event-name characters is not emitted (the refusal is logged); its payload is still kept. The
// payload reaches pages only as a JSON string value.
//
// The mailbox is the Container's ChatTransfers (services/chat_transfers.h); events go out after
// the payload is stored. Any thread.
#pragma once

#include <optional>
#include <string>

#include "services/chat_transfers.h"
#include "shell/app.h"

namespace app_lib {

class Dispatcher;

namespace commands::window {

inline constexpr const char* kChatTransferTarget = "app_lib::commands::window";
inline constexpr const char* kPanelToMain = "panel-to-main";
inline constexpr const char* kNavigateToAskEvent = "navigate-to-ask-pellix";

// Always succeeds; failures are logged.
void store_chat_transfer(const shell::AppHandle& app, ChatTransfers& mailbox, std::string direction,
                         std::string payload);
// Takes the payload out of the mailbox; none when nothing waits under `direction`.
std::optional<std::string> get_pending_chat_transfer(ChatTransfers& mailbox,
                                                     const std::string& direction);

}  // namespace commands::window

void register_chat_transfer_commands(Dispatcher& dispatcher);

}  // namespace app_lib
