#include <string>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "internal/ui/console_output.h"

namespace velquist::ui {
namespace {

// Whole-buffer WriteFile: pipes may take less than asked.
void WriteAllBytes(HANDLE h, const char* p, size_t left) {
  while (left > 0) {
    DWORD chunk = left > 0x7fffffff ? 0x7fffffff : static_cast<DWORD>(left);
    DWORD done = 0;
    if (!WriteFile(h, p, chunk, &done, nullptr) || done == 0) return;
    p += done;
    left -= done;
  }
}

// The console takes UTF-16 whatever its code page, so the text never passes
// through the ANSI conversion that would garble the Chinese characters.
void WriteConsoleUtf8(HANDLE h, std::string_view text) {
  if (text.empty()) return;
  int wlen = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (wlen <= 0) {
    WriteAllBytes(h, text.data(), text.size());
    return;
  }
  std::wstring w(static_cast<size_t>(wlen), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), w.data(), wlen);
  const wchar_t* p = w.data();
  size_t left = w.size();
  while (left > 0) {
    DWORD chunk = left > 0x7fffffff ? 0x7fffffff : static_cast<DWORD>(left);
    DWORD done = 0;
    if (!WriteConsoleW(h, p, chunk, &done, nullptr) || done == 0) return;
    p += done;
    left -= done;
  }
}

}  // namespace

void WriteStdout(std::string_view text) {
  HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) {
    WriteConsoleUtf8(h, text);
  } else {
    WriteAllBytes(h, text.data(), text.size());
  }
}

}  // namespace velquist::ui
