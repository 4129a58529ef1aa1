/*
 * Carries the answer of a command back to its caller and reads typed arguments out of the call. A
 * Responder holds shared state with a sink and an answered flag; whichever of respond and drop
 * sets the flag first delivers, so the sink runs at most once. On the way in, arg finds a key in
 * the JSON payload and convert checks its type and range, with failures returned as texts that
 * name the command and the key. The templates are defined here, so the list of instantiations at
 * the end decides which argument types other sources can use.
 */
#include "shell/invoke.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace shell {

Responder::Responder(std::string command, Sink sink) : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->sink = std::move(sink);
}

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    // The responder being overwritten may still owe an answer, so it is settled before its state
    // is replaced.
    drop();
    state_ = std::move(other.state_);
  }
  return *this;
}

Responder::~Responder() { drop(); }

void Responder::drop() {
  if (!state_) return;
  // Taking the state out first leaves this responder empty while the sink runs, so a nested drop
  // returns at once.
  auto state = std::move(state_);
  // The atomic exchange both tests and claims the answer; a command that already answered is not
  // rejected again here.
  if (!state->answered.exchange(true)) {
    if (state->sink) {
      state->sink(InvokeResponse::rejected(
          fmt::format("Command {} was dropped without an answer", state->command)));
    }
  }
}

bool Responder::respond(InvokeResponse response) {
  // A second answer is discarded and reported as false. The result says that this call claimed the
  // answer, and it is true even when there is no sink to receive it.
  if (!state_ || state_->answered.exchange(true)) return false;
  if (state_->sink) state_->sink(std::move(response));
  return true;
}

bool Responder::resolve(nlohmann::json value) {
  return respond(InvokeResponse::resolved(std::move(value)));
}

bool Responder::resolve_in_order(nlohmann::ordered_json value) {
  return respond(InvokeResponse::resolved_in_order(std::move(value)));
}

bool Responder::reject(std::string error) {
  return respond(InvokeResponse::rejected(std::move(error)));
}

// A responder whose state was moved away counts as answered, since it can no longer send anything.
bool Responder::answered() const { return !state_ || state_->answered.load(); }

std::string not_found_text(std::string_view command) {
  return fmt::format("Command {} not found", command);
}

std::string invalid_argument_text(std::string_view command, std::string_view key,
                                  std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_state_text(std::string_view command, std::string_view key) {
  return fmt::format("state not managed for field `{}` on command `{}`", key, command);
}

namespace {

// Tells arg at compile time whether a type is a std::optional, and gives the type inside it, which
// is the one convert knows.
template <class T>
struct Optional : std::false_type {};
template <class T>
struct Optional<std::optional<T>> : std::true_type {
  using inner = T;
};

std::string describe(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case nlohmann::json::value_t::string: {
      std::string text = value.get<std::string>();
      // Long strings are cut to 64 bytes so that an error text does not repeat a whole argument.
      if (text.size() > 64) text = text.substr(0, 64) + "...";
      return fmt::format("string {:?}", text);
    }
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.dump());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case nlohmann::json::value_t::array:
      return "a sequence";
    case nlohmann::json::value_t::object:
      return "a map";
    default:
      return "a value";
  }
}

std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

std::string invalid_value(const nlohmann::json& value, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe(value), expected);
}

// Reads an unsigned integer in [0, max] or gives the reader's message.
base::Result<std::uint64_t, std::string> read_unsigned(const nlohmann::json& value,
                                                       std::uint64_t max,
                                                       std::string_view expected) {
  // For u32, 4294967296 is an invalid value, while 1.0 is an invalid type because floats are not
  // integers here, even when whole.
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > max) return base::Err(invalid_value(value, expected));
    return v;
  }
  if (value.is_number_integer()) {  // negative (non-negative ones parse as unsigned)
    auto v = value.get<std::int64_t>();
    // The sign has to be tested before the cast, which would turn -1 into 18446744073709551615.
    if (v < 0) return base::Err(invalid_value(value, expected));
    // JSON values built in C++ from a signed integer can be non-negative and still arrive here, so
    // the upper bound is checked again.
    if (static_cast<std::uint64_t>(v) > max) return base::Err(invalid_value(value, expected));
    return static_cast<std::uint64_t>(v);
  }
  return base::Err(invalid_type(value, expected));
}

// Converts strictly, without coercion: the string "1" is not a number and 0 is not a boolean. A
// double accepts integers too, and those beyond 2^53 may be rounded.
template <class T>
base::Result<T, std::string> convert(const nlohmann::json& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) return base::Err(invalid_type(value, "a string"));
    return value.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) return base::Err(invalid_type(value, "a boolean"));
    return value.get<bool>();
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    auto v = read_unsigned(value, std::numeric_limits<std::uint32_t>::max(), "u32");
    if (!v.ok()) return base::Err(std::move(v).error());
    return static_cast<std::uint32_t>(v.value());
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return read_unsigned(value, std::numeric_limits<std::uint64_t>::max(), "u64");
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    // is_number_integer is also true for unsigned values, so these are excluded here and go
    // through the range check below; 9223372036854775808 is refused there instead of wrapping to a
    // negative number.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
      auto v = value.get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return base::Err(invalid_value(value, "i64"));
      }
      return static_cast<std::int64_t>(v);
    }
    return base::Err(invalid_type(value, "i64"));
  } else if constexpr (std::is_same_v<T, double>) {
    if (!value.is_number()) return base::Err(invalid_type(value, "f64"));
    return value.get<double>();
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return value;
  } else {
    // The condition depends on T, so it fails only when an unsupported type is instantiated.
    static_assert(sizeof(T) == 0, "unsupported argument type");
  }
}

}  // namespace

template <class T>
base::Result<T, std::string> arg(const Invoke& invoke, std::string_view key) {
  auto refuse = [&](std::string_view reason) {
    return base::Err(invalid_argument_text(invoke.command, key, reason));
  };
  if (!invoke.has_json()) return refuse("the call used a bytes payload");
  const nlohmann::json& payload = invoke.json();
  const nlohmann::json* value = nullptr;
  // A payload that is not an object is treated like one without the key: optional arguments come
  // back empty and required ones are refused.
  if (payload.is_object()) {
    auto it = payload.find(std::string(key));
    if (it != payload.end()) value = &*it;
  }
  if constexpr (Optional<T>::value) {
    using Inner = typename Optional<T>::inner;
    // A missing key and an explicit null both give an empty optional, but a present value of the
    // wrong type is still an error.
    if (!value || value->is_null()) return T{};
    auto converted = convert<Inner>(*value);
    if (!converted.ok()) return refuse(converted.error());
    return T{std::move(converted).value()};
  } else {
    if (!value) {
      return refuse(fmt::format("command {} missing required key {}", invoke.command, key));
    }
    // A null under a required key does get this far: it is accepted as nlohmann::json and refused
    // as an invalid type otherwise.
    auto converted = convert<T>(*value);
    if (!converted.ok()) return refuse(converted.error());
    return std::move(converted).value();
  }
}

// Each use instantiates arg for T and for std::optional<T>. A new argument type needs a branch in
// convert and a line here, or its callers fail to link.
#define SHELL_ARG(T)                                                                        \
  template base::Result<T, std::string> arg<T>(const Invoke&, std::string_view);            \
  template base::Result<std::optional<T>, std::string> arg<std::optional<T>>(const Invoke&, \
                                                                             std::string_view);
SHELL_ARG(std::string)
SHELL_ARG(bool)
SHELL_ARG(std::uint32_t)
SHELL_ARG(std::uint64_t)
SHELL_ARG(std::int64_t)
SHELL_ARG(double)
SHELL_ARG(nlohmann::json)
#undef SHELL_ARG

}  // namespace shell
