/*
 * Turns a format string and a list of typed arguments into text, and provides the quoting and
 * float notations that go with it. Format parses each directive into a Spec, takes the next
 * argument, and picks a formatter by the argument's type and the verb. The formatters build the
 * bare text and hand it to Pad, the one place where width is applied. Quote and Printable share
 * PrintableRune, so they agree on which characters must be escaped.
 */
#include "internal/base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "internal/base/utf8.h"

namespace velquist {
namespace {

// -1 means not given, which differs from zero: "%.0f" prints no decimals, while "%f" falls back to
// six.
struct Spec {
  bool minus = false, plus = false, zero = false, space = false;
  int width = -1;
  int prec = -1;
};

std::string Pad(std::string s, const Spec& sp, bool numeric) {
  if (sp.width < 0) return s;
  size_t w = static_cast<size_t>(sp.width);
  size_t n = RuneCount(s);
  if (n >= w) return s;
  if (sp.minus) return s + std::string(w - n, ' ');
  if (sp.zero && numeric) {
    // Zeros go between the sign and the digits: -42 under "%05d" has 3 of 5 characters, so two
    // zeros follow the '-' and give "-0042".
    size_t sign = (!s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) ? 1 : 0;
    return s.substr(0, sign) + std::string(w - n, '0') + s.substr(sign);
  }
  return std::string(w - n, ' ') + s;
}

std::string FormatInt(int64_t v, const Spec& sp, bool hex) {
  std::string digits;
  // The negation is done in unsigned arithmetic because the smallest int64_t has no positive
  // counterpart; there it yields 2^63, the right magnitude.
  uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, mag, hex ? 16 : 10);
  digits.assign(buf, r.ptr);
  // Precision is a minimum digit count, and giving one turns zero padding off: 5 under "%08.3d"
  // becomes "005" with five spaces before it.
  if (sp.prec >= 0 && digits.size() < static_cast<size_t>(sp.prec))
    digits.insert(0, static_cast<size_t>(sp.prec) - digits.size(), '0');
  std::string sign = v < 0 ? "-" : sp.plus ? "+" : sp.space ? " " : "";
  return Pad(sign + digits, sp, sp.prec < 0);
}

std::string FormatUint(uint64_t v, const Spec& sp, bool hex) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v, hex ? 16 : 10);
  std::string s(buf, r.ptr);
  if (sp.plus) s.insert(0, "+");
  return Pad(s, sp, true);
}

std::string FormatFixed(double v, const Spec& sp) {
  // NaN and infinities are padded as non-numeric, so the '0' flag fills with spaces instead of
  // putting zeros before a word.
  if (std::isnan(v)) return Pad(sp.plus ? "+NaN" : "NaN", sp, false);
  if (std::isinf(v)) return Pad(v < 0 ? "-Inf" : (sp.plus ? "+Inf" : "+Inf"), sp, false);
  char fmt[16];
  // Builds a C format such as "%+.2f". The width is left out on purpose, since Pad applies it
  // afterwards.
  std::snprintf(fmt, sizeof fmt, "%%%s%s.%df", sp.plus ? "+" : "", sp.space ? " " : "",
                sp.prec < 0 ? 6 : sp.prec);
  char buf[512];
  std::snprintf(buf, sizeof buf, fmt, v);
  return Pad(buf, sp, true);
}

// Shortest round-trip digits of |v| and its decimal exponent: v = 0.d1d2... * 10^dp.
void ShortestDigits(double v, std::string* digits, int* dp) {
  // With no precision given, to_chars writes the fewest digits that read back to the same double.
  // 1234.5 comes out as "1.2345e+03", giving digits "12345" and dp 4, that is 0.12345 * 10^4.
  // Callers deal with zero, NaN and infinity first.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string s(buf, r.ptr);  // d.ddde[+-]XX
  size_t e = s.find('e');
  std::string mant = s.substr(0, e);
  int exp = std::stoi(s.substr(e + 1));
  digits->clear();
  for (char c : mant)
    if (c != '.') digits->push_back(c);
  while (digits->size() > 1 && digits->back() == '0') digits->pop_back();
  *dp = exp + 1;
}

// Digits "12345" with dp -8 give "1.2345e-9", or "1.2345e-09" when two_digit_exp is set.
std::string ExpForm(const std::string& d, int dp, bool two_digit_exp) {
  std::string out(1, d[0]);
  if (d.size() > 1) out += "." + d.substr(1);
  int exp = dp - 1;
  out += 'e';
  out += exp < 0 ? '-' : '+';
  int a = exp < 0 ? -exp : exp;
  std::string es = std::to_string(a);
  if (two_digit_exp && es.size() < 2) es.insert(0, "0");
  out += es;
  return out;
}

// The point falls before, after or inside the digits. For "15", dp -2 gives "0.0015", dp 4 gives
// "1500" and dp 1 gives "1.5".
std::string PlainForm(const std::string& d, int dp) {
  std::string out;
  if (dp <= 0) {
    out = "0." + std::string(static_cast<size_t>(-dp), '0') + d;
  } else if (static_cast<size_t>(dp) >= d.size()) {
    out = d + std::string(static_cast<size_t>(dp) - d.size(), '0');
  } else {
    out = d.substr(0, static_cast<size_t>(dp)) + "." + d.substr(static_cast<size_t>(dp));
  }
  return out;
}

// %v of a float: shortest digits, exponent form when exp < -4 or exp >= 21.
std::string FormatFloatV(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-Inf" : "+Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  std::string d;
  int dp;
  ShortestDigits(v, &d, &dp);
  int exp = dp - 1;
  std::string body = (exp < -4 || exp >= 21) ? ExpForm(d, dp, true) : PlainForm(d, dp);
  return v < 0 ? "-" + body : body;
}

// Whether a non-ASCII code point prints as itself in quoted text: spaces
// other than ' ', control, format, private-use and non-character code points
// are escaped so that an odd argument is visible in an error message.
bool PrintableRune(char32_t r) {
  // Below 0xA0 only ASCII from space to '~' passes; DEL and the control codes from 0x80 to 0x9F do
  // not.
  if (r < 0xA0) return r >= 0x20 && r < 0x7F;
  switch (r) {
    case 0xA0: case 0xAD: case 0x61C: case 0x1680: case 0x180E: case 0x202F: case 0x205F:
    case 0x3000: case 0xFEFF:
      return false;
    default:
      break;
  }
  if (r >= 0x2000 && r <= 0x200F) return false;  // spaces and zero-width/direction marks
  if (r >= 0x2028 && r <= 0x202E) return false;  // line/paragraph separators, embeddings
  if (r >= 0x2060 && r <= 0x206F) return false;  // invisible operators, isolates
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;  // interlinear annotations
  // The mask matches the last two code points of every plane, such as U+FFFE and U+1FFFF.
  if ((r & 0xFFFE) == 0xFFFE || (r >= 0xFDD0 && r <= 0xFDEF)) return false;  // non-characters
  if (r >= 0xF0000) return false;  // supplementary private use
  return true;
}

}  // namespace

// Differs from FormatFloatV in its lower limit and exponent width: 0.00001 prints as "0.00001"
// here but as "1e-05" there.
std::string FormatFloatShortest(double v) {
  if (std::isnan(v) || std::isinf(v)) return FormatFloatV(v);
  // Zero must leave early, or the test against 1e-6 below would print it in exponent form.
  // Negative zero loses its sign here.
  if (v == 0) return "0";
  std::string d;
  int dp;
  ShortestDigits(v, &d, &dp);
  double a = std::fabs(v);
  std::string body = (a < 1e-6 || a >= 1e21) ? ExpForm(d, dp, false) : PlainForm(d, dp);
  return v < 0 ? "-" + body : body;
}

std::string Printable(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t start = i;
    const char32_t r = DecodeRune(s, &i);
    // U+FFFD properly encoded takes three bytes, so getting it from a single byte of 0x80 or above
    // means that byte could not be decoded.
    const bool bad_byte = r == 0xFFFD && i - start == 1 && static_cast<unsigned char>(s[start]) >= 0x80;
    // Double quotes and backslashes count as printable, so text whose only special characters are
    // those comes back unquoted.
    if (bad_byte || !PrintableRune(r)) return Quote(s);
  }
  return std::string(s);
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    char32_t r = DecodeRune(s, &i);
    if (r == 0xFFFD && i - start == 1 && static_cast<unsigned char>(s[start]) >= 0x80) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[start]));
      out += buf;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (r < 0x20 || r == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
      out += buf;
    } else if (!PrintableRune(r)) {
      char buf[12];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
      out += buf;
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  out += '"';
  return out;
}

namespace fmtinternal {

// Each verb except %% takes the next argument in order. Bad input leaves a marker in the output
// and formatting goes on, except that a directive cut off by the end of the string finishes the
// text.
std::string Format(std::string_view fmt, const std::vector<Arg>& args, Error* wrapped) {
  std::string out;
  size_t argi = 0;
  for (size_t i = 0; i < fmt.size();) {
    char c = fmt[i];
    if (c != '%') {
      size_t j = fmt.find('%', i);
      if (j == std::string_view::npos) j = fmt.size();
      out.append(fmt.substr(i, j - i));
      i = j;
      continue;
    }
    i++;
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    // Leading zeros are consumed here as flags, which is why a width can only start with 1 to 9:
    // "%05d" is the zero flag and width 5.
    for (; i < fmt.size(); i++) {
      char f = fmt[i];
      if (f == '-') sp.minus = true;
      else if (f == '+') sp.plus = true;
      else if (f == '0') sp.zero = true;
      else if (f == ' ') sp.space = true;
      else break;
    }
    if (sp.minus) sp.zero = false;
    if (i < fmt.size() && fmt[i] >= '1' && fmt[i] <= '9') {
      sp.width = 0;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') sp.width = sp.width * 10 + (fmt[i++] - '0');
    }
    if (i < fmt.size() && fmt[i] == '.') {
      i++;
      sp.prec = 0;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') sp.prec = sp.prec * 10 + (fmt[i++] - '0');
    }
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = fmt[i++];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    // The argument is taken before the verb is checked, so a mismatch prints its marker without
    // shifting later verbs onto the wrong arguments.
    const Arg& a = args[argi++];
    auto bad = [&] {
      out += "%!";
      out += verb;
      out += "(BADARG)";
    };
    if (const auto* s = std::get_if<std::string_view>(&a)) {
      std::string v(*s);
      if (verb == 's' || verb == 'v') {
        // Precision cuts the text by code points before padding, so a multi-byte character is
        // never split.
        if (sp.prec >= 0) v = std::string(PrefixRunes(v, static_cast<size_t>(sp.prec)));
        out += Pad(v, sp, false);
      } else if (verb == 'q') {
        out += Pad(Quote(v), sp, false);
      } else if (verb == 'x') {
        std::string h;
        char buf[4];
        // Iterating as unsigned char keeps bytes from 0x80 up from being sign-extended into eight
        // hex digits.
        for (unsigned char b : v) {
          std::snprintf(buf, sizeof buf, "%02x", b);
          h += buf;
        }
        out += Pad(h, sp, false);
      } else {
        bad();
      }
    } else if (const auto* n = std::get_if<int64_t>(&a)) {
      if (verb == 'd' || verb == 'v') out += FormatInt(*n, sp, false);
      else if (verb == 'x') out += FormatInt(*n, sp, true);
      else if (verb == 'f') out += FormatFixed(static_cast<double>(*n), sp);
      else bad();
    } else if (const auto* u = std::get_if<uint64_t>(&a)) {
      if (verb == 'd' || verb == 'v') out += FormatUint(*u, sp, false);
      else if (verb == 'x') out += FormatUint(*u, sp, true);
      else bad();
    } else if (const auto* d = std::get_if<double>(&a)) {
      if (verb == 'f') out += FormatFixed(*d, sp);
      else if (verb == 'v') out += Pad(FormatFloatV(*d), sp, true);
      else bad();
    } else if (const auto* b = std::get_if<bool>(&a)) {
      if (verb == 'v' || verb == 't') out += Pad(*b ? "true" : "false", sp, false);
      else bad();
    } else if (const auto* e = std::get_if<Error>(&a)) {
      if (verb == 'v' || verb == 's' || verb == 'w') {
        out += Pad(e->ok() ? "<nil>" : e->message(), sp, false);
        // Only the first error that is not ok is kept. An ok one prints "<nil>" and leaves the
        // slot free for a later %w; Sprintf passes null and keeps none.
        if (verb == 'w' && wrapped && wrapped->ok()) *wrapped = *e;
      } else if (verb == 'q') {
        out += Pad(Quote(e->message()), sp, false);
      } else {
        bad();
      }
    }
  }
  return out;
}

}  // namespace fmtinternal
}  // namespace velquist
