// Fail-fast termination: message, thread name and source position on stderr, then abort().
#pragma once

#include <source_location>
#include <string_view>

namespace tarvex::shell {

[[noreturn]] void fail_fast(std::string_view message,
                            std::source_location where = std::source_location::current());

}  // namespace tarvex::shell
