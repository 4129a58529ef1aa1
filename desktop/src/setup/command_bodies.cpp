// Registers every command body of this build with the dispatcher. Each command group adds
// its own bodies; a command without one is declined like a name outside the table.
#include "setup/dispatcher.h"

namespace app_lib {

std::shared_ptr<const Dispatcher> make_dispatcher() {
  auto dispatcher = std::make_shared<Dispatcher>();
  return dispatcher;
}

}  // namespace app_lib
