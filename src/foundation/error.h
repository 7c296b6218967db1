// The system's ordinary error value, the C++ form of Go's `error` interface.
//
// An `error` is either empty (no error) or holds a shared, immutable record
// that knows its own text. Records of other kinds (vornerr::ErrorT, the
// object-store ErrorT) derive from ErrorRecord, and a caller that holds an
// error can ask for a kind with As<T>(). Errors are values: nothing here throws.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace errs {

class ErrorRecord {
 public:
  virtual ~ErrorRecord() = default;
  virtual std::string Error() const = 0;
};

class error {
 public:
  error() = default;
  error(std::nullptr_t) {}
  explicit error(std::shared_ptr<const ErrorRecord> rec) : rec_(std::move(rec)) {}

  explicit operator bool() const { return rec_ != nullptr; }
  bool IsNil() const { return rec_ == nullptr; }
  // The error's text; "<nil>" for no error, as Go prints a nil error.
  std::string Error() const { return rec_ ? rec_->Error() : std::string("<nil>"); }
  // The record as kind T, or nullptr when it is another kind or empty.
  template <class T>
  const T* As() const { return dynamic_cast<const T*>(rec_.get()); }
  const std::shared_ptr<const ErrorRecord>& Record() const { return rec_; }

 private:
  std::shared_ptr<const ErrorRecord> rec_;
};

// A plain error with a fixed text (Go's errors.New).
class TextError : public ErrorRecord {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Error() const override { return text_; }

 private:
  std::string text_;
};

inline error New(std::string text) {
  return error(std::make_shared<const TextError>(std::move(text)));
}

}  // namespace errs
