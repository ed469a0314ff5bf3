// A hint that a large buffer about to be filled may use large pages. Platform halves:
// memory_hint_posix.cpp (madvise), memory_hint_win32.cpp (nothing: large pages there need a
// privilege the program does not hold).
#pragma once

#include <cstddef>

namespace tarvex::shell::updater {

void hint_large_pages(void* data, std::size_t size);

}  // namespace tarvex::shell::updater
