// The one platform-specific piece of the console: getting text onto
// standard output.
#ifndef VELQUIST_UI_CONSOLE_OUTPUT_H_
#define VELQUIST_UI_CONSOLE_OUTPUT_H_

#include <string_view>

namespace velquist::ui {

// Writes UTF-8 `text` to standard output as one piece, retrying partial and
// interrupted writes. A Windows console receives it as wide characters so the
// Chinese texts show whatever the code page; files and pipes get the UTF-8
// bytes. Output errors are dropped: a console has nobody to report them to.
void WriteStdout(std::string_view text);

}  // namespace velquist::ui

#endif  // VELQUIST_UI_CONSOLE_OUTPUT_H_
