// shell::Invoke: one command call from a page, and its Responder.
//
// A page invokes a command by name with a payload (a JSON value, normally an object of
// arguments, or a raw byte body). The shell routes it: "plugin:NAME|CMD" to the plug-in NAME
// after the access check, anything else to the application's invoke handler. Whoever holds the
// Invoke answers it exactly once through `responder`; a Responder destroyed unanswered rejects
// the call with "Command {} was dropped without an answer", so a page's promise never hangs.
//
// Threads: an Invoke is created on the UI thread and may be moved to any thread; a Responder
// may be answered from any thread (the answer is handed to the UI thread for delivery).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"

namespace shell {

class AppHandle;

using Bytes = std::vector<std::uint8_t>;
using InvokePayload = std::variant<nlohmann::json, Bytes>;

// The answer a page receives: a JSON value (the promise resolves) or an error text (it rejects).
struct InvokeResponse {
  bool ok = true;
  nlohmann::json value;  // when ok
  std::string error;     // when !ok
  // When ok and the order of the answer's object keys is part of it: the value as the page
  // receives it (`value` holds the same members, sorted as nlohmann::json keeps them).
  std::optional<nlohmann::ordered_json> ordered;

  static InvokeResponse resolved(nlohmann::json v) { return {true, std::move(v), {}, {}}; }
  static InvokeResponse resolved_in_order(nlohmann::ordered_json v) {
    return {true, nlohmann::json(v), {}, std::move(v)};
  }
  static InvokeResponse rejected(std::string e) { return {false, nullptr, std::move(e), {}}; }
};

class Responder {
 public:
  using Sink = std::function<void(InvokeResponse)>;

  Responder() = default;
  // `command` names the call in the drop rejection; `sink` receives the one answer.
  Responder(std::string command, Sink sink);
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  // Each returns false when the call was already answered (or this Responder is empty).
  bool resolve(nlohmann::json value);
  // Resolves with an answer whose object keys reach the page in the order they were written.
  bool resolve_in_order(nlohmann::ordered_json value);
  bool reject(std::string error);
  bool respond(InvokeResponse response);
  bool answered() const;

 private:
  struct State {
    std::string command;
    Sink sink;
    std::atomic<bool> answered{false};
  };
  void drop();
  std::shared_ptr<State> state_;
};

struct Invoke {
  std::string command;
  InvokePayload payload = nlohmann::json::object();
  // Request headers the page sent beside the payload (a bytes body's metadata, for example).
  std::map<std::string, std::string> headers;
  // Label of the window whose page sent the call.
  std::string window_label;
  Responder responder;

  bool has_json() const { return std::holds_alternative<nlohmann::json>(payload); }
  // The JSON payload; precondition: has_json().
  const nlohmann::json& json() const { return std::get<nlohmann::json>(payload); }
  // The byte body, or nullptr when the payload is JSON.
  const Bytes* bytes() const { return std::get_if<Bytes>(&payload); }
};

// The rejection of a name that no command answers: "Command {} not found".
std::string not_found_text(std::string_view command);

// The rejection of a refused argument, naming the key and the command and ending with the
// reason: "invalid args `{key}` for command `{command}`: {reason}".
std::string invalid_argument_text(std::string_view command, std::string_view key,
                                  std::string_view reason);

// The rejection when a managed state a command needs is missing:
// "state not managed for field `{key}` on command `{command}`".
std::string missing_state_text(std::string_view command, std::string_view key);

// Reading one page-supplied argument by its key, with the refusal rules of the command
// interface: a bytes payload refuses every argument; an absent key or JSON null gives none for
// an optional type and refuses the others; a value of another JSON type, a negative number, a
// fraction or an integer out of range refuses. The error is the full invalid-argument text.
//
// Supported T: std::string, bool, std::uint32_t, std::uint64_t, std::int64_t, double,
// nlohmann::json (any value, null included), and std::optional of each.
template <class T>
base::Result<T, std::string> arg(const Invoke& invoke, std::string_view key);

}  // namespace shell
