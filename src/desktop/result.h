// Result<T>: the value of an operation or exactly one error text.
//
// Every operation of the system answers this way; the text travels unchanged
// to the caller, the bridge's reply or a transfer's `error` field.
#ifndef TESSEL_DESKTOP_RESULT_H_
#define TESSEL_DESKTOP_RESULT_H_

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace tessel {

// Tag that builds a failed Result from a text: `return Error{"Support absent"};`
struct Error {
  std::string text;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error.text)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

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
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const std::string& error() const {
    assert(!ok());
    return std::get<1>(state_);
  }
  // The failure as an Error, to pass it on: `return r.take_error();`
  Error take_error() const { return Error{error()}; }

 private:
  std::variant<T, std::string> state_;
};

// An operation that answers nothing on success.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : failed_(true), error_(std::move(error.text)) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const {
    assert(failed_);
    return error_;
  }
  Error take_error() const { return Error{error_}; }

 private:
  bool failed_ = false;
  std::string error_;
};

using Status = Result<void>;

inline Status ok_status() {
  return Status();
}

}  // namespace tessel

#endif  // TESSEL_DESKTOP_RESULT_H_
