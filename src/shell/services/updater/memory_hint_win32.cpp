#include "shell/services/updater/memory_hint.hpp"

namespace tarvex::shell::updater {

void hint_large_pages(void* /*data*/, std::size_t /*size*/) {}

}  // namespace tarvex::shell::updater
