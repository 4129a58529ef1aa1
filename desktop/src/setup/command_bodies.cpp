// Registers every command body of this build with the dispatcher. Each command group adds
// its own bodies; a command without one is declined like a name outside the table.
#include "commands/core_commands.h"
#include "setup/dispatcher.h"

#include "commands/auth.h"

namespace app_lib {

std::shared_ptr<const Dispatcher> make_dispatcher() {
  auto dispatcher = std::make_shared<Dispatcher>();
  register_core_commands(*dispatcher);
  register_auth_commands(*dispatcher);
  return dispatcher;
}

}  // namespace app_lib
