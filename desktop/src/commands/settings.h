// The settings commands: the back end's base URLs (get_available_api_urls,
// get_current_api_url, get_web_app_base_url, set_api_url).
//
// Plain synchronous bodies; the dispatcher extracts their arguments and runs them on the UI
// thread or as tasks. Thread-safe: each store operation is atomic by itself and no body holds
// the store across two of them.
#pragma once

#include <string_view>

#include "commands/command_result.h"
#include "key_value_store.h"

namespace app_lib::settings {

// [[label, API base URL], ...] for production, staging and local, in that order.
CommandResult get_available_api_urls();
// The current API base URL, as a JSON string.
CommandResult get_current_api_url();
// The current web-app base URL, as a JSON string.
CommandResult get_web_app_base_url();
// Stores `url` as api_base_url and, once saved, makes it the API base URL (unchecked) with the
// web-app base URL that goes with it. Error: "Store error: Failed to save API URL: {}" when
// the store cannot be opened or saved; the current values then stay as they were.
CommandResult set_api_url(const StoreOpener& open, std::string_view url);

}  // namespace app_lib::settings
