// The one error type of the tree: failures are values returned beside results.
//
// An `Error` is either empty (no error) or refers to an immutable error object. Copies share
// the object, so identity survives copying: two errors made apart are different even when
// their texts are equal (`errs::ErrParams` and `errs::ErrParamsAlt`). Thread-safe to copy.
#pragma once

#include <cassert>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace core {

class [[nodiscard]] Error {
 public:
  Error() = default;  // no error

  // A new error with its own identity.
  static Error New(std::string text) { return Error(std::make_shared<const Rep>(std::move(text))); }

  // True when this holds an error.
  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The error's text; empty when there is no error.
  const std::string& Text() const {
    static const std::string kEmpty;
    return rep_ ? rep_->text : kEmpty;
  }

  // Identity: the same error object (or both empty).
  bool Is(const Error& other) const { return rep_ == other.rep_; }
  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

  // Identity key for tables keyed by error value.
  const void* Key() const { return rep_.get(); }

 private:
  struct Rep {
    explicit Rep(std::string t) : text(std::move(t)) {}
    std::string text;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// A value or the error that kept it from being made, with std::expected's member names.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit like std::expected
  // A failure; an empty error here is a programming fault (it would read as a value).
  Result(Error error) : error_(std::move(error)) { assert(error_); }  // NOLINT

  bool has_value() const { return error_.ok(); }
  explicit operator bool() const { return has_value(); }
  T& value() & { return value_; }
  const T& value() const& { return value_; }
  T&& value() && { return std::move(value_); }
  T& operator*() & { return value_; }
  const T& operator*() const& { return value_; }
  T* operator->() { return &value_; }
  const T* operator->() const { return &value_; }
  const Error& error() const { return error_; }

 private:
  T value_{};
  Error error_;
};

}  // namespace core
