// Whose calls speak for a window: the document its top frame shows, as last committed.
#pragma once

#include <string>

#include <webkit2/webkit2.h>

namespace tarvex::shell::gtk {

// The engine's own address of a view (webkit_web_view_get_uri) is, during a navigation, the one
// being loaded: a frame of the page still shown that has the next page's origin would pass for
// the top frame until the commit. So the top frame's origin is taken when a load commits only.
class TopFrame {
 public:
  // Each load event of the view, with the view's address at that moment.
  void on_load(WebKitLoadEvent event, const char* address);
  // Whether a call with this Origin comes from the top frame's document; nothing does before
  // the first commit.
  bool is(const std::string& origin) const { return !committed_.empty() && committed_ == origin; }

 private:
  std::string committed_;
};

}  // namespace tarvex::shell::gtk
