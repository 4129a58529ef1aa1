// tray_driver: a stand-in panel for bench/lean_compare.py. It owns the StatusNotifierWatcher
// name on the session bus (DBUS_SESSION_BUS_ADDRESS), so that the program exports its tray
// item and menu there, and clicks the item's menu entries on request, as a panel would.
//
// Prints "ready" once it owns the name (else "busy" and exits 1). Then reads one command a
// line from standard input and answers one line:
//   click LABEL   waits up to 60 s for a registered item whose menu has an enabled LABEL, clicks
//                 it: "ok", or "missing" after the wait
//   activate      a left click on the item (the program shows or hides its main window): "ok",
//                 or "missing" when no item is registered within 60 s
// It ends at the end of its input.
#include <cstdio>
#include <deque>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "testing/sni_host.h"

int main() {
  pellix_test::SniWatcher watcher;
  if (!watcher.ok()) {
    std::puts("busy");
    return 1;
  }
  std::puts("ready");
  std::fflush(stdout);

  std::mutex mutex;
  std::deque<std::string> commands;
  bool input_ended = false;
  std::thread reader_thread([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      std::lock_guard lock(mutex);
      commands.push_back(line);
    }
    std::lock_guard lock(mutex);
    input_ended = true;
  });

  pellix_test::SniReader reader(pellix_test::SniReader::Mode::pumping);
  for (;;) {
    std::string command;
    bool ended = false;
    pellix_test::pump_default_context_until(
        [&] {
          std::lock_guard lock(mutex);
          ended = input_ended && commands.empty();
          if (!commands.empty()) {
            command = commands.front();
            commands.pop_front();
          }
          return ended || !command.empty();
        },
        std::chrono::hours(24));
    if (ended) break;
    if (command == "activate") {
      bool activated = false;
      pellix_test::pump_default_context_until(
          [&] {
            for (const std::string& item : watcher.registered()) {
              if (reader.activate(item, 0, 0)) return activated = true;
            }
            g_usleep(100'000);
            return false;
          },
          std::chrono::seconds(60));
      std::puts(activated ? "ok" : "missing");
      std::fflush(stdout);
      continue;
    }
    if (command.rfind("click ", 0) != 0) {
      std::puts("unknown");
      std::fflush(stdout);
      continue;
    }
    const std::string label = command.substr(6);
    bool clicked = false;
    pellix_test::pump_default_context_until(
        [&] {
          for (const std::string& item : watcher.registered()) {
            const auto menu = reader.menu(item);
            for (const auto& entry : menu) {
              if (entry.label == label && entry.enabled) {
                clicked = reader.click(item, menu, label);
                return clicked;
              }
            }
          }
          g_usleep(100'000);
          return false;
        },
        std::chrono::seconds(60));
    std::puts(clicked ? "ok" : "missing");
    std::fflush(stdout);
  }
  reader_thread.join();
  return 0;
}
