// Error values shared by every package.
//
// An Error is either ok (no error) or carries a message text. An error made by
// wrapping another keeps that error as its cause, so callers can both print the
// whole text and test what it wraps (Is). Errors are immutable and cheap to copy.
#ifndef VELQUIST_BASE_ERROR_H_
#define VELQUIST_BASE_ERROR_H_

#include <memory>
#include <string>

namespace velquist {

class Error {
 public:
  // The ok value: no error.
  Error() = default;

  // A new error with the given message and no cause.
  static Error New(std::string message);
  // A new error whose full text is `message` (which normally already contains
  // the cause's text) and which keeps `cause` as the wrapped error.
  static Error Wrap(std::string message, Error cause);

  bool ok() const { return rep_ == nullptr; }
  // True when this is an error.
  explicit operator bool() const { return rep_ != nullptr; }

  // The full message text; empty for ok.
  const std::string& message() const;
  // The wrapped cause; ok when there is none.
  Error cause() const;
  // True when this error, or any error it wraps, is `target` itself (the same
  // error value, not merely the same text). Is(ok) is false.
  bool Is(const Error& target) const;

  // Same identity (both ok, or both the same error value).
  bool SameAs(const Error& other) const { return rep_ == other.rep_; }

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Rep> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// The C library's text for an errno value, starting in lower case as it
// does inside a longer message ("no such file or directory").
std::string ErrnoText(int err);

// Sentinels shared by every package.
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"
const Error& ErrEOF();               // "EOF": a body ended
const Error& ErrUnexpectedEOF();     // "unexpected EOF": a body ended early

}  // namespace velquist

#endif  // VELQUIST_BASE_ERROR_H_
