// Windows: the console's control events through SetConsoleCtrlHandler. The
// system calls the handler on a thread of its own, so it may cancel the
// context directly.
#include <windows.h>

#include <atomic>

#include "cmd/velquist/interrupt.h"

namespace velquist::cli {

namespace {

// Set while no watch exists: the close event waits for it, as the system
// ends the process as soon as the handler returns.
HANDLE released = nullptr;
std::atomic<int> seen{0};
std::atomic<bool> installed{false};

// The system waits about 5 seconds for a close event's handler.
constexpr DWORD kCloseWaitMs = 4000;

BOOL WINAPI onConsoleEvent(DWORD event) { return HandleConsoleEvent(event) ? TRUE : FALSE; }

}  // namespace

bool HandleConsoleEvent(unsigned long event) {
  StopRequest request;
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      request = StopRequest::kInterrupt;
      break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      request = StopRequest::kTerminate;
      break;
    default:
      return false;
  }
  if (!installed) return false;
  if (seen.fetch_add(1) > 0) ExitProcess(130);
  interrupt_internal::deliver(request);
  if (request == StopRequest::kTerminate && released != nullptr) WaitForSingleObject(released, kCloseWaitMs);
  return true;
}

namespace interrupt_internal {

void installHandlers() {
  if (released == nullptr) released = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (released != nullptr) ResetEvent(released);
  seen = 0;
  installed = SetConsoleCtrlHandler(onConsoleEvent, TRUE) != 0;
}

void removeHandlers() {
  if (released != nullptr) SetEvent(released);
  if (installed) SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  installed = false;
}

}  // namespace interrupt_internal

}  // namespace velquist::cli
