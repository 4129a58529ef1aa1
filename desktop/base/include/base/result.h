// Result<T, E>: a value or an error, for code that reports failures without exceptions.
//
// Cheap to move; `Result<void, E>` (alias `Status<E>`) carries only success or an error.
// Not synchronised: a Result is a plain value and belongs to whoever holds it.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace base {

// Wraps an error for construction: `return base::Err(AppError::store("..."));`
template <class E>
struct Err {
  E error;
  explicit Err(E e) : error(std::move(e)) {}
};
template <class E>
Err(E) -> Err<E>;

template <class T, class E = std::string>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit
  template <class E2, std::enable_if_t<std::is_constructible_v<E, E2&&>, int> = 0>
  Result(Err<E2> err) : state_(std::in_place_index<1>, E(std::move(err.error))) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Precondition for value(): ok(). Precondition for error(): !ok().
  T& value() & {
    assert(ok());
    return std::get<0>(state_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(state_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(state_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const E& error() const& {
    assert(!ok());
    return std::get<1>(state_);
  }
  E&& error() && {
    assert(!ok());
    return std::get<1>(std::move(state_));
  }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class E2, std::enable_if_t<std::is_constructible_v<E, E2&&>, int> = 0>
  Result(Err<E2> err) : error_(E(std::move(err.error))) {}  // NOLINT: implicit

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const E& error() const& {
    assert(!ok());
    return *error_;
  }
  E&& error() && {
    assert(!ok());
    return std::move(*error_);
  }

 private:
  std::optional<E> error_;
};

template <class E = std::string>
using Status = Result<void, E>;

// Success of a Status: `return base::ok();`
inline constexpr struct OkTag {
  template <class E>
  operator Result<void, E>() const {
    return Result<void, E>();
  }  // NOLINT: implicit
} ok_status{};
inline OkTag ok() { return ok_status; }

}  // namespace base
