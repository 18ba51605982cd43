#pragma once

// Error values: the one way failures travel between functions. Only the entry
// prints them.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace lumivarde {

struct Error {
  std::string message;
  // The inner failure this one wraps, if any; its message is already part of
  // `message`.
  std::shared_ptr<const Error> cause;
  // Not 0 when a signal interrupted the run: the entry then reports nothing
  // and ends the launcher as that signal would have.
  int endingSignal = 0;
};

// The result of an operation that yields nothing: no value means success.
using Status = std::optional<Error>;

// Context first, then the inner message, the inner error kept as the cause.
// `prefix` carries its own separator ("open the log: ").
Error wrapError(std::string prefix, Error inner);

// A system call's failure: "<what>: <reason for errnum>", the reason in the
// lower-case style of every other message.
Error systemError(const std::string& what, int errnum);

// A value or the error that stopped it from being made.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error error) : v_(std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  T* operator->() { return &value(); }
  const Error& error() const { return std::get<1>(v_); }
  Error takeError() { return std::move(std::get<1>(v_)); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace lumivarde
