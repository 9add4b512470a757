// Printf-style formatting with the verbs the system's texts use.
//
// Verbs: %s %v %q %d %f %x %w %%, with flags '-', '+', '0', ' ', a width
// and a precision. Widths count code points, never bytes or display columns,
// so Chinese labels line up the way the texts are specified. %v prints an
// Error as its message and a bool as true/false; %w prints an Error's message
// and, through Errorf, keeps it as the wrapped cause. A verb that does not fit
// its argument, or a missing argument, prints a %!-marker instead of failing.
#ifndef VELQUIST_BASE_FORMAT_H_
#define VELQUIST_BASE_FORMAT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "internal/base/error.h"

namespace velquist {

namespace fmtinternal {
using Arg = std::variant<std::string_view, int64_t, uint64_t, double, bool, Error>;

template <typename T>
Arg ToArg(const T& v) {
  if constexpr (std::is_same_v<T, Error>) {
    return v;
  } else if constexpr (std::is_same_v<T, bool>) {
    return v;
  } else if constexpr (std::is_floating_point_v<T>) {
    return static_cast<double>(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return static_cast<int64_t>(v);
  } else if constexpr (std::is_integral_v<T>) {
    return static_cast<uint64_t>(v);
  } else {
    return std::string_view(v);
  }
}

std::string Format(std::string_view fmt, const std::vector<Arg>& args, Error* wrapped);
}  // namespace fmtinternal

// Formats `fmt` with `args`.
template <typename... Args>
std::string Sprintf(std::string_view fmt, const Args&... args) {
  return fmtinternal::Format(fmt, {fmtinternal::ToArg(args)...}, nullptr);
}

// Formats an error message; the first Error passed to a %w verb becomes the
// wrapped cause.
template <typename... Args>
Error Errorf(std::string_view fmt, const Args&... args) {
  Error cause;
  std::string msg = fmtinternal::Format(fmt, {fmtinternal::ToArg(args)...}, &cause);
  return cause ? Error::Wrap(std::move(msg), cause) : Error::New(std::move(msg));
}

// Text in double quotes with Go-style escapes: printable characters stay,
// quotes and backslashes and control characters are escaped, invalid UTF-8
// bytes become \x escapes.
std::string Quote(std::string_view s);
// `s` itself when every character of it prints as itself (Quote would leave
// it as it is), otherwise Quote(s): outside text for a terminal line whose
// usual form has no quotes.
std::string Printable(std::string_view s);

// The shortest decimal text that reads back to the same double; plain
// notation, exponent form only below 1e-6 or from 1e21 on ("%v" of a float).
std::string FormatFloatShortest(double v);

}  // namespace velquist

#endif  // VELQUIST_BASE_FORMAT_H_
