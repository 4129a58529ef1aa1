// The core commands' bodies as the dispatcher calls them: logging from the pages, crash
// reports, base URLs, settings, locale, the minimum-version check and the restart after an
// update.
#pragma once

#include "commands/dispatcher.h"

namespace app_lib {

void register_core_commands(Dispatcher& dispatcher);

}  // namespace app_lib
