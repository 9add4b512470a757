/*
 * Keeps each error as an immutable, reference-counted node that points to the node of its cause; a
 * null pointer is ok. Identity is the node's address, not its text, so each sentinel is a
 * function-local static, built on first use and shared by every later caller.
 */
#include "internal/base/error.h"

#include <cctype>
#include <cstring>

namespace velquist {

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error Error::New(std::string message) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), nullptr}));
}

Error Error::Wrap(std::string message, Error cause) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), std::move(cause.rep_)}));
}

const std::string& Error::message() const {
  static const std::string empty;
  return rep_ ? rep_->message : empty;
}

Error Error::cause() const { return rep_ ? Error(rep_->cause) : Error(); }

// Follows the cause chain comparing addresses. An ok target has no node, so it is refused before
// the walk.
bool Error::Is(const Error& target) const {
  if (!target.rep_) return false;
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r == target.rep_.get()) return true;
  }
  return false;
}

const Error& ErrCanceled() {
  static const Error e = Error::New("context canceled");
  return e;
}
const Error& ErrDeadlineExceeded() {
  static const Error e = Error::New("context deadline exceeded");
  return e;
}
const Error& ErrEOF() {
  static const Error e = Error::New("EOF");
  return e;
}
const Error& ErrUnexpectedEOF() {
  static const Error e = Error::New("unexpected EOF");
  return e;
}

}  // namespace velquist
