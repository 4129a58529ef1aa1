// The notification window's commands (init, ready, close, the test notification and the two
// shows with texts of the caller's choosing), all synchronous on the UI thread, and the one
// registrar of this build's notification, Ask panel and chat-transfer commands.
#pragma once

namespace app_lib {

class Dispatcher;

// The six notification commands.
void register_notification_commands(Dispatcher& dispatcher);

// The notification, Ask panel and chat-transfer commands together.
void register_notification_panel_commands(Dispatcher& dispatcher);

}  // namespace app_lib
