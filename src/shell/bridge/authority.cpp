// Placeholder until the capability check lands: only the program's own local content passes.
#include "shell/bridge/authority.hpp"

namespace tarvex::shell {

struct Authority::Impl {};

Authority::Authority(const SecurityConfig&) : impl_(std::make_unique<Impl>()) {}
Authority::~Authority() = default;
Authority::Authority(Authority&&) noexcept = default;
Authority& Authority::operator=(Authority&&) noexcept = default;

bool Authority::allowed(const InvokeRequest& request, bool) const { return request.local; }

}  // namespace tarvex::shell
