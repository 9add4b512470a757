/*
 * Writes a string as JSON by decoding it one code point at a time and either escaping it or
 * copying its original bytes.
 */
#include "internal/base/json_text.h"

#include "internal/base/utf8.h"

namespace velquist {

void AppendJSONString(std::string* out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  *out += '"';
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    char32_t r = DecodeRune(s, &i);
    // The one-byte step tells an invalid byte from a real U+FFFD, which takes three bytes and is
    // copied.
    if (r == 0xFFFD && i - start == 1) {
      *out += "\\ufffd";
      continue;
    }
    switch (r) {
      case '"': *out += "\\\""; continue;
      case '\\': *out += "\\\\"; continue;
      case '\n': *out += "\\n"; continue;
      case '\r': *out += "\\r"; continue;
      case '\t': *out += "\\t"; continue;
      default: break;
    }
    if (r < 0x20 || r == '<' || r == '>' || r == '&') {
      *out += "\\u00";
      *out += kHex[r >> 4];
      *out += kHex[r & 0xF];
    } else if (r == 0x2028 || r == 0x2029) {
      *out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out->append(s.substr(start, i - start));
    }
  }
  *out += '"';
}

}  // namespace velquist
