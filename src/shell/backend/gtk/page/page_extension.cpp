// Loaded by the engine into each page process (webkit_web_context_set_web_extensions_directory).
// On the backend's message for a window hidden a while, it collects the page's script garbage and
// hands the freed heap back to the system, so that a dashboard left in the tray holds less memory.
#include <malloc.h>

#include <JavaScriptCore/JavaScript.h>
#include <webkit2/webkit-web-extension.h>

#include "shell/backend/gtk/page/page_messages.hpp"

namespace {

using tarvex::shell::gtk::kReleaseMemoryMessage;

// The collection runs from the engine's own timer and objects are swept a little at a time
// after it; their native parts (ICU formatters behind Intl and Date, for one) are freed only
// then, into the C heap, which keeps freed pages until trimmed.
constexpr guint kTrimAfterSeconds[] = {5, 20};

gboolean trim(gpointer) {
  malloc_trim(0);
  return G_SOURCE_REMOVE;
}

gboolean on_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), kReleaseMemoryMessage) != 0) return FALSE;
  // The JavaScriptCore handle of the frame is the only way to its collector (JSGarbageCollect).
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  JSGlobalContextRef context = webkit_frame_get_javascript_global_context(webkit_web_page_get_main_frame(page));
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (context) JSGarbageCollect(context);
  for (guint seconds : kTrimAfterSeconds) g_timeout_add_seconds(seconds, trim, nullptr);
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
