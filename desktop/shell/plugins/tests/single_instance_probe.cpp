// A tiny program around SingleInstance for the hand-over tests: the first copy prints "primary"
// and then one line of JSON per later launch it receives; a later copy hands over and exits 0.
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "shell/plugins/single_instance.h"

int main() {
  using shell::plugins::SingleInstance;
  auto acquired = SingleInstance::acquire(
      {.identifier = "com.example.probe"}, SingleInstance::current_launch(),
      [](shell::plugins::SecondLaunch launch) {
        std::printf("%s\n",
                    nlohmann::json{{"args", launch.args}, {"cwd", launch.cwd}}.dump().c_str());
        std::fflush(stdout);
      });
  if (!acquired) {
    std::fprintf(stderr, "%s\n", acquired.error().c_str());
    return 2;
  }
  if (acquired->role == SingleInstance::Role::handed_over) return 0;
  std::printf("primary\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(30));
  return 0;
}
