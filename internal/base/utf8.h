// UTF-8 helpers: code-point counting, padding and cutting by code points.
#ifndef VELQUIST_BASE_UTF8_H_
#define VELQUIST_BASE_UTF8_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace velquist {

// Decodes one code point at s[i]; advances i. Invalid bytes decode as
// U+FFFD and advance by one byte.
char32_t DecodeRune(std::string_view s, size_t* i);
// Appends the UTF-8 encoding of `r`.
void AppendRune(std::string* out, char32_t r);

// Number of code points (an invalid byte counts as one).
size_t RuneCount(std::string_view s);
// Pads with spaces on the right (left-aligned) up to `width` code points.
std::string PadRight(std::string_view s, size_t width);
// Pads with spaces on the left (right-aligned) up to `width` code points.
std::string PadLeft(std::string_view s, size_t width);
// The first `n` code points of s.
std::string_view PrefixRunes(std::string_view s, size_t n);
// Texts longer than `max` code points become their first max-1 code points
// followed by "…" (U+2026); shorter ones are returned whole.
std::string Shorten(std::string_view s, size_t max);

// Unicode lower-casing as far as it matters for comparing with ASCII words:
// ASCII letters, and the two non-ASCII letters whose lower case is ASCII
// (U+0130 to 'i', U+212A KELVIN SIGN to 'k'). Other text is kept.
std::string LowerForMatch(std::string_view s);

// Unicode white space per the usual definition (ASCII space, \t\n\v\f\r,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool IsSpaceRune(char32_t r);
// Unicode's format characters (general category Cf): invisible, and some of
// them reorder the text around them on a terminal (U+202E).
bool IsFormatRune(char32_t r);
// Removes leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

}  // namespace velquist

#endif  // VELQUIST_BASE_UTF8_H_
