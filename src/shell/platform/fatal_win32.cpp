#include "shell/fatal.hpp"

#include <windows.h>

#include <cstdio>
#include <string>

#include "shell/platform/win32_text.hpp"

namespace tarvex::shell {
namespace {

std::string thread_name() {
  // GetThreadDescription is looked up: older systems and wine builds may lack it.
  using Fn = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  static const auto fn = reinterpret_cast<Fn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  std::string name;
  PWSTR raw = nullptr;
  if (fn && SUCCEEDED(fn(::GetCurrentThread(), &raw)) && raw) {
    name = win32::narrow(raw);
    ::LocalFree(raw);
  }
  return name.empty() ? "<unnamed>" : name;
}

}  // namespace

void fail_fast(std::string_view message, std::source_location where) {
  std::string text = "thread '" + thread_name() + "' failed at " + where.file_name() + ":" +
                     std::to_string(where.line()) + ":" + std::to_string(where.column()) + ":\n" +
                     std::string(message) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  // __fastfail(FAST_FAIL_FATAL_APP_EXIT): MinGW's headers lack the intrinsic, so its instruction.
  // No handler runs, no dialog shows; the parent sees STATUS_STACK_BUFFER_OVERRUN (0xC0000409).
  __asm__ __volatile__("int $0x29" : : "c"(FAST_FAIL_FATAL_APP_EXIT) : "memory");
  __builtin_unreachable();
}

}  // namespace tarvex::shell
