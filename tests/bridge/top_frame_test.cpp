// Whose calls speak for a window on the desktop backend: the top frame's committed document.
#include <gtest/gtest.h>

#include <string>

#include "shell/backend/gtk/top_frame.hpp"

namespace tarvex::shell::gtk {
namespace {

// A remote page that frames local content and sends its own top frame to local content: until
// the new document commits, the view's address is the one being loaded while the remote page
// is still shown, and its local frame must not pass for the top frame.
TEST(TopFrame, IsTheDocumentLastCommitted) {
  const std::string local = "tarvex://localhost";
  const std::string remote = "https://localhost:18443";
  struct Step {
    WebKitLoadEvent event;
    const char* address;  // the view's address at that event
    bool local_is_top;
    bool remote_is_top;
  };
  const Step steps[] = {
      {WEBKIT_LOAD_STARTED, "https://localhost:18443/", false, false},  // nothing before the first commit
      {WEBKIT_LOAD_COMMITTED, "https://localhost:18443/", false, true},
      {WEBKIT_LOAD_FINISHED, "https://localhost:18443/", false, true},
      {WEBKIT_LOAD_STARTED, "tarvex://localhost/", false, true},
      {WEBKIT_LOAD_REDIRECTED, "tarvex://localhost/index.html", false, true},
      {WEBKIT_LOAD_COMMITTED, "tarvex://localhost/index.html", true, false},
      {WEBKIT_LOAD_FINISHED, "tarvex://localhost/index.html", true, false},
      // Away from local content: the local page stays the top frame until the remote one commits.
      {WEBKIT_LOAD_STARTED, "https://localhost:18443/next", true, false},
      {WEBKIT_LOAD_COMMITTED, "https://LOCALHOST:18443/next#part", false, true},
  };
  TopFrame top;
  int n = 0;
  for (const auto& s : steps) {
    top.on_load(s.event, s.address);
    EXPECT_EQ(top.is(local), s.local_is_top) << "step " << n << " " << s.address;
    EXPECT_EQ(top.is(remote), s.remote_is_top) << "step " << n << " " << s.address;
    ++n;
  }
  // A start page of local content: its first commit.
  TopFrame start;
  EXPECT_FALSE(start.is(local));
  EXPECT_FALSE(start.is(""));
  start.on_load(WEBKIT_LOAD_STARTED, "tarvex://localhost/");
  EXPECT_FALSE(start.is(local));
  start.on_load(WEBKIT_LOAD_COMMITTED, "tarvex://localhost/");
  EXPECT_TRUE(start.is(local));
  start.on_load(WEBKIT_LOAD_COMMITTED, "about:blank");
  EXPECT_FALSE(start.is(local));
  EXPECT_FALSE(start.is(""));
}

}  // namespace
}  // namespace tarvex::shell::gtk
