// Windows: arguments and standard error as UTF-16 converted to and from
// UTF-8, so Chinese texts survive whatever the console code page is.
#include <windows.h>
#include <shellapi.h>

#include <cstdlib>

#include "cmd/velquist/process_io.h"

namespace velquist::cli {

namespace {

// The length -1 makes the count include the closing NUL: "ab" gives n = 3 and a two-byte string. n
// <= 1 covers both a failed conversion (0) and an empty text (1).
std::string ToUTF8(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return "";
  std::string out(static_cast<size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

void WriteAll(HANDLE h, const char* p, size_t left) {
  while (left > 0) {
    // Keeps each size within a DWORD: 3 MiB go out as three writes of 1 MiB.
    DWORD chunk = left > 1 << 20 ? 1 << 20 : static_cast<DWORD>(left);
    DWORD done = 0;
    if (!WriteFile(h, p, chunk, &done, nullptr) || done == 0) return;
    p += done;
    left -= done;
  }
}

}  // namespace

// No SIGPIPE on Windows: broken pipes are write errors already. The TLS
// library would write every session's secrets to the file SSLKEYLOGFILE
// names, so the variable goes before the library can read it.
void InitProcess() {
  _putenv_s("SSLKEYLOGFILE", "");
  SetEnvironmentVariableW(L"SSLKEYLOGFILE", nullptr);
}

std::vector<std::string> ProcessArgs(int, char**) {
  std::vector<std::string> args;
  int n = 0;
  LPWSTR* wargv = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wargv == nullptr) return args;
  for (int i = 1; i < n; ++i) args.push_back(ToUTF8(wargv[i]));
  // The array belongs to the caller and is freed as one block, after its strings have been copied.
  LocalFree(wargv);
  return args;
}

void WriteStderr(std::string_view text) {
  HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  if (h == INVALID_HANDLE_VALUE || h == nullptr || text.empty()) return;
  DWORD mode = 0;
  // This fails for a file or a pipe, which then gets the UTF-8 bytes unchanged; only a console is
  // given UTF-16.
  if (!GetConsoleMode(h, &mode)) {
    WriteAll(h, text.data(), text.size());
    return;
  }
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), w.data(), n);
  DWORD done = 0;
  WriteConsoleW(h, w.data(), static_cast<DWORD>(w.size()), &done, nullptr);
}

std::ptrdiff_t ReadStdin(char* buf, size_t n) {
  DWORD got = 0;
  if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, static_cast<DWORD>(n), &got, nullptr)) {
    // A pipe whose writer has closed counts as the end of input, as it does on POSIX.
    return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
  }
  return static_cast<std::ptrdiff_t>(got);
}

}  // namespace velquist::cli
