/*
 * Makes the win32 backend the program's default; the caller owns the result.
 */
#include <memory>
#include "shell/backend.hpp"
#include "shell/builder.hpp"
#include "shell/backend/win32/win32_backend.hpp"

namespace tarvex::shell {
std::unique_ptr<Backend> make_default_backend() { return win32::make_win32_backend(); }
}  // namespace tarvex::shell
