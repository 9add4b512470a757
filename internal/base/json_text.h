// JSON text pieces written by hand where a file's exact layout matters.
#ifndef VELQUIST_BASE_JSON_TEXT_H_
#define VELQUIST_BASE_JSON_TEXT_H_

#include <string>
#include <string_view>

namespace velquist {

// Appends `s` as a JSON string with the escapes a browser-safe encoder uses:
// '"' '\\' \n \r \t by name, other control characters and '<' '>' '&' as
// \u00XX, U+2028 and U+2029 as \u escapes, invalid UTF-8 bytes as \ufffd.
void AppendJSONString(std::string* out, std::string_view s);

}  // namespace velquist

#endif  // VELQUIST_BASE_JSON_TEXT_H_
