// The command dispatcher: the fixed table of the program's 100 commands and `invoke_handler`,
// the shell's one application command handler.
//
// A name is matched exactly against the table. A command whose body is registered takes the
// call: a UI-thread command runs inside invoke_handler, a task command is moved to the
// runtime and answered from there. A name outside the table, or a command whose body is not
// part of this build, is declined and the shell answers with its not-found text. Every
// accepted call is answered exactly once (a body that throws is answered with its message).
//
// Thread-safety: the table is immutable once registration is done (before the app runs);
// invoke_handler is called on the UI thread.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "app_error.h"
#include "base/result.h"
#include "commands/command_result.h"
#include "container.h"
#include "shell/app.h"

namespace app_lib {

enum class RunsOn { ui_thread, task };

// What the framework supplies to a command besides the page's arguments.
enum class AppKey { none, app_handle, app };  // "appHandle", or "app" for three locale commands

struct CommandSpec {
  std::string_view name;
  RunsOn runs;
  AppKey app;
  bool state = false;   // takes the Container ("container")
  bool window = false;  // takes the calling window
};

// The 100 commands, in the order of the command interface.
const std::array<CommandSpec, 100>& command_table();
const CommandSpec* find_command(std::string_view name);

// What a body gets: the application handle, the invoke (payload and calling window), and the
// Container when the command takes it (null otherwise).
struct CommandCall {
  const shell::AppHandle& app;
  const shell::Invoke& invoke;
  Container* container;
  // Set by a body whose call must stay unanswered (the process is being replaced); the
  // dispatcher then keeps the page's promise pending instead of answering it.
  mutable bool withhold_answer = false;
  // Set through `answer_in_order`: the answer as the page receives it, its keys in the order
  // written (the body's own value then holds the same members).
  mutable std::optional<nlohmann::ordered_json> ordered_answer;
};

// A body answers the command's JSON value or its error text.
using CommandBody = std::function<CommandResult(const CommandCall& call)>;

template <class... T, class F, std::size_t... I>
CommandResult with_args_impl(const CommandCall& call,
                             const std::array<std::string_view, sizeof...(T)>& keys, F&& body,
                             std::index_sequence<I...>) {
  std::tuple<std::optional<T>...> values;
  std::string refusal;
  // Reads in order and stops at the first refusal.
  bool ok = ([&] {
    auto value = shell::arg<T>(call.invoke, keys[I]);
    if (!value.ok()) {
      refusal = value.error();
      return false;
    }
    std::get<I>(values) = std::move(value).value();
    return true;
  }() && ...);
  if (!ok) return base::Err(std::move(refusal));
  return body(std::move(*std::get<I>(values))...);
}

class Dispatcher {
 public:
  // Registers the body of a command of the table. Precondition: `name` is in the table and
  // has no body yet (checked; a violation aborts, since it is a programming error).
  void add(std::string_view name, CommandBody body);

  bool has_body(std::string_view name) const;

  // The shell's invoke handler.
  bool invoke_handler(const shell::AppHandle& app, shell::Invoke& invoke) const;

 private:
  std::map<std::string, CommandBody, std::less<>> bodies_;
};

// Reads the page arguments `keys` in their declared order as the types T..., then runs
// `body` with them. The first refused argument answers the call with its invalid-argument
// text and the body does not run.
//   return with_args<std::string, bool>(call, {"theme", "enabled"},
//                                       [&](std::string theme, bool enabled) { ... });
template <class... T, class F>
CommandResult with_args(const CommandCall& call,
                        const std::array<std::string_view, sizeof...(T)>& keys, F&& body) {
  return with_args_impl<T...>(call, keys, std::forward<F>(body), std::index_sequence_for<T...>{});
}

// Builds the dispatcher with every command body of this build; the device commands ask
// `audio_host` (the Container's).
std::shared_ptr<const Dispatcher> make_dispatcher(Container::AudioHostSource audio_host);

// For a body whose answer's keys are part of it in their order: the page receives `value` as
// written; the body returns what this returns.
inline CommandResult answer_in_order(const CommandCall& call, nlohmann::ordered_json value) {
  nlohmann::json plain(value);
  call.ordered_answer = std::move(value);
  return plain;
}

// Helpers for bodies: a unit answer, and an AppError turned into its display text.
inline CommandResult unit() { return nlohmann::json(nullptr); }
template <class T>
CommandResult from_app_result(base::Result<T, AppError> r) {
  if (!r.ok()) return base::Err(r.error().to_string());
  if constexpr (std::is_void_v<T>) {
    return nlohmann::json(nullptr);
  } else {
    return nlohmann::json(std::move(r).value());
  }
}

}  // namespace app_lib
