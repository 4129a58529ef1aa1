/*
 * Connects the page's notification commands to the notification window service. Four commands look
 * the service up and call one of its methods; the two that show a notification with given texts
 * call free functions instead. Both routes turn a status into a command result the same way: null
 * on success, the error text otherwise.
 */
#include "commands/notification_commands.h"

#include "commands/ask_pellix_panel.h"
#include "commands/chat_transfer.h"
#include "commands/dispatcher.h"
#include "windows/notification_service.h"

namespace app_lib {
namespace {

CommandResult answer(base::Status<std::string> s) {
  if (!s.ok()) return base::Err(std::move(s).error());
  return unit();
}

// The application's notification window service, built once by the set-up.
template <class Fn>
CommandResult with_service(const CommandCall& c, Fn&& fn) {
  // Looked up on each call, not at registration, so the commands can be registered before the
  // set-up has built the service; a call made too early gets the error below.
  auto service = notification_service::of(c.app);
  if (!service) return base::Err(std::string("Notification window service not available"));
  // fn runs before this returns, which is why the handlers may capture the call by reference.
  return answer(fn(*service));
}

}  // namespace

void register_notification_commands(Dispatcher& d) {
  using Service = NotificationWindowService;
  d.add("init_notification_panel", [](const CommandCall& c) {
    return with_service(c, [&](Service& s) { return s.init(c.app); });
  });
  d.add("notification_react_ready", [](const CommandCall& c) {
    return with_service(c, [](Service& s) { return s.mark_react_ready(); });
  });
  d.add("close_notification_panel", [](const CommandCall& c) {
    return with_service(c, [&](Service& s) { return s.hide(c.app); });
  });
  d.add("test_notification_native", [](const CommandCall& c) {
    return with_service(c, [&](Service& s) { return s.test_notification(c.app); });
  });
  d.add("show_notification_native", [](const CommandCall& c) {
    // Both texts are passed by value and moved on. with_service is not used here, so its "not
    // available" error cannot come from this command.
    return with_args<std::string, std::string>(
        c, {"title", "appName"}, [&](std::string title, std::string app_name) {
          return answer(notification_service::show_native_notification(c.app, std::move(title),
                                                                       std::move(app_name)));
        });
  });
  d.add("show_meeting_end_notification_native", [](const CommandCall& c) {
    return with_args<std::string, std::string>(
        c, {"title", "appName"}, [&](std::string title, std::string app_name) {
          return answer(notification_service::show_native_meeting_end_notification(
              c.app, std::move(title), std::move(app_name)));
        });
  });
}

void register_notification_panel_commands(Dispatcher& d) {
  register_notification_commands(d);
  register_ask_panel_commands(d);
  register_chat_transfer_commands(d);
}

}  // namespace app_lib
