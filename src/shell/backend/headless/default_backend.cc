/*
 * Makes the recording headless backend the one that the shell's default factory returns.
 */
#include <memory>
#include "shell/backend.hpp"
#include "shell/builder.hpp"
#include "shell/backend/headless/headless.hpp"

namespace tarvex::shell {
std::unique_ptr<Backend> make_default_backend() { return std::make_unique<headless::HeadlessBackend>(); }
}  // namespace tarvex::shell
