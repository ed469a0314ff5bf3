// Placeholder until the grant lands: the capability names its windows and origins only.
#include "manifest/capability.hpp"

#include "tarvex/settings.hpp"

namespace tarvex::manifest {

shell::Capability dashboard_access() {
  shell::Capability c;
  c.identifier = "dashboard-access";
  c.windows = {"main"};
  c.local = true;
  c.remote_urls = {std::string("https://") + settings::kDashboardHost + "/*",
                   std::string("https://*.") + settings::kProductDomain + "/*"};
  return c;
}

}  // namespace tarvex::manifest
