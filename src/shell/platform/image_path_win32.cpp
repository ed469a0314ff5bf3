#include <windows.h>

#include <iterator>

#include "shell/impl/image_path.hpp"

namespace tarvex::shell {

// Each name below the root is looked at without following it: a junction or symbolic link there
// is refused whatever it leads to, since following one to learn where it leads could already
// open a network path.
bool image_path_stays_under(const std::filesystem::path& path, const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  fs::path base = root.lexically_normal();
  if (!base.has_filename()) base = base.parent_path();
  auto depth = std::distance(base.begin(), base.end());
  if (std::distance(path.begin(), path.end()) <= depth) return false;
  fs::path at = base;
  auto part = path.begin();
  std::advance(part, depth);
  for (; part != path.end(); ++part) {
    if (part->empty()) continue;
    at /= *part;
    DWORD attributes = ::GetFileAttributesW(at.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return false;
  }
  return true;
}

}  // namespace tarvex::shell
