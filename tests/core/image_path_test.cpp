// Which image paths a page may name, judged by their text alone (nothing here touches the disk).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "shell/impl/image_path.hpp"

namespace fs = std::filesystem;
using tarvex::shell::image_path_by_text;

namespace {

// One path as a page would write it, and whether it should be let through under the roots given to
// check().
struct Case {
  const char* text;
  bool admitted;
};

// Looks only at whether a path came back, not at its value. The text is printed on failure to tell
// the rows apart.
void check(const std::vector<fs::path>& roots, const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(image_path_by_text(c.text, roots).has_value(), c.admitted) << c.text;
}

}  // namespace

// The rules depend on the platform's path syntax, so each branch has its own table and only the
// one for the running platform is checked.
TEST(ImagePathText, OnlyPlainPathsUnderTheProgramsFolders) {
  if (fs::path::preferred_separator == L'\\') {
    // One root ends in a separator and one does not; both must work. Letter case and slash
    // direction do not matter, and a "." step is harmless. Refused are network and device
    // prefixes, paths without a drive or relative to one, and any ".." step. Windows drops dots
    // and spaces at the end of a name, so ".. " and "vision." are refused too, as is a colon,
    // which names a stream within a file. The "-other" folder shows that whole names are compared,
    // not just leading text, and a root itself is not a file under it.
    check({fs::path(u8"C:\\Users\\ana\\AppData\\Local\\Programs\\Tarvex Didoza"),
           fs::path(u8"C:\\Users\\ana\\AppData\\Local\\com.tarvexcompany.vision\\")},
          {
              {"C:\\Users\\ana\\AppData\\Local\\Programs\\Tarvex Didoza\\icons\\cam.png", true},
              {"c:/users/ana/appdata/local/com.tarvexcompany.vision/cam.png", true},
              {"C:\\Users\\ana\\AppData\\Local\\com.tarvexcompany.vision\\.\\a\\cam.png", true},
              {"\\\\attacker.example\\share\\cam.png", false},
              {"//attacker.example/share/cam.png", false},
              {"\\/attacker.example\\share\\cam.png", false},
              {"\\\\?\\C:\\Users\\ana\\AppData\\Local\\com.tarvexcompany.vision\\cam.png", false},
              {"\\\\.\\C:\\Users\\ana\\AppData\\Local\\com.tarvexcompany.vision\\cam.png", false},
              {"\\\\?\\UNC\\attacker.example\\share\\cam.png", false},
              {"D:\\Users\\ana\\AppData\\Local\\com.tarvexcompany.vision\\cam.png", false},
              {"\\Users\\ana\\AppData\\Local\\com.tarvexcompany.vision\\cam.png", false},
              {"C:Users\\ana\\AppData\\Local\\com.tarvexcompany.vision\\cam.png", false},
              {"C:\\Users\\ana\\AppData\\Local\\com.tarvexcompany.vision\\..\\secret.png", false},
              {"C:\\Users\\ana\\AppData\\Local\\com.tarvexcompany.vision\\..  \\secret.png", false},
              {"C:\\Users\\ana\\AppData\\Local\\com.tarvexcompany.vision.\\cam.png", false},
              {"C:\\Users\\ana\\AppData\\Local\\com.tarvexcompany.vision\\cam.png:hidden", false},
              {"C:\\Users\\ana\\AppData\\Local\\com.tarvexcompany.vision-other\\cam.png", false},
              {"C:\\Users\\ana\\AppData\\Local\\com.tarvexcompany.vision", false},
              {"C:\\Windows\\win.ini", false},
              {"", false},
          });
  } else {
    // Here a colon is an ordinary character in a name, so that path passes, while letter case
    // counts and /OPT is not /opt. A doubled slash at the start is refused even though the rest
    // would match a root. "/opt/tarvex/../etc/passwd" starts with a root's text but its ".." step
    // leads out of it. Relative paths and the empty text match no root.
    check({"/opt/tarvex", "/home/ana/.local/share/com.tarvexcompany.vision/"},
          {
              {"/opt/tarvex/icons/cam.png", true},
              {"/home/ana/.local/share/com.tarvexcompany.vision/./cam.png", true},
              {"/home/ana/.local/share/com.tarvexcompany.vision/cam.png:x", true},
              {"//opt/tarvex/icons/cam.png", false},
              {"\\\\attacker.example\\share\\cam.png", false},
              {"/opt/tarvex/../etc/passwd", false},
              {"/opt/tarvex-other/cam.png", false},
              {"/OPT/tarvex/cam.png", false},
              {"/opt/tarvex", false},
              {"opt/tarvex/cam.png", false},
              {"/etc/passwd", false},
              {"", false},
          });
  }
}
