/*
 * Advises the kernel to back a buffer with huge pages; a refusal is ignored, since it is only a
 * hint.
 */
#include "shell/services/updater/memory_hint.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace tarvex::shell::updater {

void hint_large_pages(void* data, std::size_t size) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  // Rounded inwards, as madvise needs an aligned start and neighbouring data should stay out: with
  // 4096-byte pages, 0x1100 to 0x4100 becomes 0x2000 to 0x4000.
  auto from = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
  auto to = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(page - 1);
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

}  // namespace tarvex::shell::updater
