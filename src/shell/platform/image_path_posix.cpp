/*
 * Tells whether a path, once links and dot-dot parts are resolved, lies strictly below a root
 * folder.
 */
#include <algorithm>
#include <system_error>

#include "shell/impl/image_path.hpp"

namespace tarvex::shell {

bool image_path_stays_under(const std::filesystem::path& path, const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path real = fs::weakly_canonical(path, ec);
  if (ec) return false;
  fs::path base = fs::weakly_canonical(root, ec);
  if (ec || base.empty()) return false;
  // A trailing slash leaves an empty last part, which would match no real name.
  if (!base.has_filename()) base = base.parent_path();
  auto [b, r] = std::mismatch(base.begin(), base.end(), real.begin(), real.end());
  // Below /a, /a/b passes; /a itself and /ab do not.
  return b == base.end() && r != real.end();
}

}  // namespace tarvex::shell
