// Loaded by the engine into each page process (webkit_web_context_set_web_extensions_directory).
// On the backend's message for a window hidden a while, it collects the page's script garbage and
// hands the freed heap back to the system, so that a dashboard left in the tray holds less memory.
#include <malloc.h>
#include <unistd.h>

#include <cstdio>

#include <JavaScriptCore/JavaScript.h>
#include <webkit2/webkit-web-extension.h>

#include "shell/backend/gtk/page/page_messages.hpp"

namespace {

using namespace tarvex::shell::gtk;

// The collection runs from the engine's own timer and objects are swept a little at a time
// after it; their native parts (ICU formatters behind Intl and Date, for one) are freed only
// then, into the C heap, which keeps freed pages until trimmed. On the demo dashboard all of it
// is done within 5 s (a later second trim gave back nothing more).
constexpr guint kTrimAfterSeconds = 5;

guint64 resident_bytes() {
  unsigned long size = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  if (std::fscanf(f, "%lu %lu", &size, &resident) != 2) resident = 0;
  std::fclose(f);
  return guint64{resident} * static_cast<guint64>(sysconf(_SC_PAGESIZE));
}

struct Release {
  WebKitUserMessage* message;
  guint64 resident_before;
};

gboolean trim(gpointer data) {
  auto* r = static_cast<Release*>(data);
  malloc_trim(0);
  webkit_user_message_send_reply(
      r->message, webkit_user_message_new(kReleaseMemoryMessage,
                                          g_variant_new("(tt)", r->resident_before, resident_bytes())));
  g_object_unref(r->message);
  delete r;
  return G_SOURCE_REMOVE;
}

gboolean on_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), kReleaseMemoryMessage) != 0) return FALSE;
  auto* r = new Release{WEBKIT_USER_MESSAGE(g_object_ref(message)), resident_bytes()};
  // The JavaScriptCore handle of the frame is the only way to its collector (JSGarbageCollect).
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  JSGlobalContextRef context = webkit_frame_get_javascript_global_context(webkit_web_page_get_main_frame(page));
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (context) JSGarbageCollect(context);
  g_timeout_add_seconds(kTrimAfterSeconds, trim, r);
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
