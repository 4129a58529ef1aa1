// The deep-link listener: when a "pellix:" or "com.pellix.io:" link is opened while the program
// runs, the deep-link facility announces it with the event "deep-link://new-url" (payload: the
// list of opened URLs) and the listener brings the window "main" to the front. The pages follow
// the link themselves.
//
// Log lines show each URL cut before its first "?" or "#", so no code or token carried in a
// link's query or fragment reaches the log.
//
// Thread-safety: the listener runs on the thread that delivers the event; it keeps nothing but
// its copy of the application handle, and the window operations hand themselves to the UI thread.
#pragma once

#include <string>
#include <vector>

#include "shell/app.h"

namespace app_lib {

inline constexpr const char* kDeepLinksTarget = "app_lib::setup::deep_links";
inline constexpr const char* kDeepLinkOpenedEvent = "deep-link://new-url";

// Handles one notification: logs the links, shows and focuses "main" (each failure logged and
// ending the handling). Never fails.
void on_deep_link_open(const shell::AppHandle& app, const std::vector<std::string>& urls);

// Subscribes on_deep_link_open to "deep-link://new-url" for the rest of the process; a payload
// that is not a list of strings is dropped. For SetupSteps::register_deep_link_listener.
void register_deep_link_listener(const shell::AppHandle& app);

}  // namespace app_lib
