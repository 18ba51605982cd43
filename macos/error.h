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
  // The inner failure this one wraps (wrapError), if any; its message is
  // already part of `message`. Kept so that a caller can tell what failed
  // underneath without parsing the text.
  std::shared_ptr<const Error> cause = nullptr;
};

// Asking a Status or Result for what it does not hold (the error of a
// success, the value of a failure) is a bug at the call site, in every build:
// the process writes `what` to standard error and aborts, rather than read
// an empty optional or throw past the entry. Out of line, so that each check
// costs one branch.
[[noreturn]] void abortOnMisuse(const char* what);

// The result of an operation that yields nothing: success, or the error that
// stopped it. Dropping one is a compile error, so no failure goes unseen.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  const Error& error() const {
    if (ok()) abortOnMisuse("Status::error() on a success");
    return *error_;
  }
  Error takeError() {
    if (ok()) abortOnMisuse("Status::takeError() on a success");
    return std::move(*error_);
  }

 private:
  std::optional<Error> error_;
};

// Spelled out at every return so success reads the same way everywhere.
inline Status success() { return Status(); }

// Context first, then the inner message, the inner error kept as the cause.
// `prefix` carries its own separator ("open the log: ").
Error wrapError(std::string prefix, Error inner);

// A system call's failure: "<what>: <reason for errnum>", the reason in the
// lower-case style of every other message. Safe on any thread. Read errno
// into a local right after the failing call and pass that: building `what`
// may allocate, and an allocation may change errno.
Error systemError(const std::string& what, int errnum);

// A value or the error that stopped it from being made.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error error) : v_(std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  T& value() {
    if (!ok()) abortOnMisuse("Result::value() on an error");
    return *std::get_if<0>(&v_);
  }
  const T& value() const {
    if (!ok()) abortOnMisuse("Result::value() on an error");
    return *std::get_if<0>(&v_);
  }
  T& operator*() { return value(); }
  T* operator->() { return &value(); }
  const T& operator*() const { return value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const {
    if (ok()) abortOnMisuse("Result::error() on a value");
    return *std::get_if<1>(&v_);
  }
  Error takeError() {
    if (ok()) abortOnMisuse("Result::takeError() on a value");
    return std::move(*std::get_if<1>(&v_));
  }

 private:
  std::variant<T, Error> v_;
};

}  // namespace lumivarde
