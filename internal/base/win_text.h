// Texts at the Windows API's border: UTF-8 to and from UTF-16, and the
// system's message for an error code. Windows builds only.
#ifndef VELQUIST_BASE_WIN_TEXT_H_
#define VELQUIST_BASE_WIN_TEXT_H_

#include <string>
#include <string_view>

namespace velquist {

// UTF-16 for UTF-8 `s`; false (and `out` untouched) when `s` is not valid
// UTF-8, so a bad name never reaches the system as a different one.
bool toWide(std::string_view s, std::wstring* out);

// UTF-8 for UTF-16 `w`; unpaired surrogates become U+FFFD.
std::string fromWide(std::wstring_view w);

// The system's message for a GetLastError() code, in the user's language,
// without the final period and line break, starting in lower case when it
// starts with an ASCII letter ("the system cannot find the file specified").
std::string systemMessage(unsigned long code);

}  // namespace velquist

#endif  // VELQUIST_BASE_WIN_TEXT_H_
