// Loaded by the engine into each page process (webkit_web_context_set_web_extensions_directory).
// It keeps the process's memory near what its pages hold alive:
// - while pages run, a watch reads the process's resident size every second; when it has grown well
//   past its size after the last collection, the script heap is collected at an idle moment of
//   the page's loop and the freed C heap handed back to the system;
// - on the backend's message for a window hidden a while, it does the same at once.
// The script collector feels only its own heap: native memory behind small script objects (the
// ICU date formatters behind Date.prototype.toLocaleTimeString, for one) piles up unseen until it
// happens to run, which on a page that redraws clocks every frame is hundreds of MiB.
#include <dlfcn.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include <JavaScriptCore/JavaScript.h>
#include <webkit2/webkit-web-extension.h>

#include "shell/backend/gtk/page/page_messages.hpp"

namespace {

using namespace tarvex::shell::gtk;

// Objects are swept a little at a time after a collection; their native parts are freed only
// then, into the C heap, which keeps freed pages until trimmed. On the demo dashboard all of it
// is done within 5 s.
constexpr guint kTrimAfterSeconds = 5;
// While the page is shown, sooner: most of it is swept by then, and the rest goes next time.
constexpr guint kTrimAfterWatchSeconds = 1;
// The watch: a read of /proc/self/statm every second. A collection is asked for when the process
// has grown by a sixteenth (at least 8 MiB) over its size after the last one. What a collection
// and its trim cost the page's thread is measured, and the next one waits 50 times as long (at
// least 2 s): the watch takes at most 2 % of the thread. A page drawing clocks at 60 frames a
// second on a fast machine makes about 12 MiB of native garbage a second, so the gap is what
// decides the peaks. A full collection took 90-230 ms on a
// loaded machine; collections of the young objects alone (2 ms) let the size creep up
// (bench/memory/README.md).
constexpr guint kWatchSeconds = 1;
constexpr gint64 kMinGapUs = 2 * G_USEC_PER_SEC;
constexpr gint64 kCostFactor = 50;
constexpr gint64 kIdleWaitUs = 10 * G_USEC_PER_SEC;
constexpr guint64 kMinGrowth = guint64{8} << 20;
constexpr guint64 kGrowthDivisor = 16;

// The engine's synchronous full collection, where this engine exports it (a hook of its own
// tests); else the public call, which only brings a collection forward and, on a busy page, was
// seen to change nothing for minutes.
using Collect = void (*)(JSContextRef);
Collect full_collection = nullptr;

guint64 resident_bytes() {
  unsigned long size = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  if (std::fscanf(f, "%lu %lu", &size, &resident) != 2) resident = 0;
  std::fclose(f);
  return guint64{resident} * static_cast<guint64>(sysconf(_SC_PAGESIZE));
}

// The pages of this process; all share one script heap, so any of them reaches it.
std::vector<WebKitWebPage*> pages;
guint64 settled = 0;        // resident size after the last collection and trim
gint64 next_allowed = 0;    // monotonic time before which the watch asks for no collection
gint64 spent = 0;           // the last collection's and trim's time on the page's thread
bool collecting = false;
guint idle_source = 0;
gint64 asked_at = 0;  // when the collection waiting for an idle moment was asked for

void forget_page(gpointer, GObject* gone) {
  pages.erase(std::remove(pages.begin(), pages.end(), reinterpret_cast<WebKitWebPage*>(gone)), pages.end());
}

JSGlobalContextRef script_context() {
  for (WebKitWebPage* page : pages) {
    // The JavaScriptCore handle of the frame is the only way to its collector.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    JSGlobalContextRef context = webkit_frame_get_javascript_global_context(webkit_web_page_get_main_frame(page));
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (context) return context;
  }
  return nullptr;
}

void collect() {
  JSGlobalContextRef context = script_context();
  if (!context) return;
  if (full_collection) {
    full_collection(context);
  } else {
    JSGarbageCollect(context);
  }
}

gboolean trim_after_watch(gpointer) {
  gint64 start = g_get_monotonic_time();
  malloc_trim(0);
  settled = resident_bytes();
  spent += g_get_monotonic_time() - start;
  next_allowed = g_get_monotonic_time() + std::max(kMinGapUs, kCostFactor * spent);
  collecting = false;
  return G_SOURCE_REMOVE;
}

gboolean collect_when_idle(gpointer) {
  idle_source = 0;
  gint64 start = g_get_monotonic_time();
  collect();
  spent = g_get_monotonic_time() - start;
  g_timeout_add_seconds(kTrimAfterWatchSeconds, trim_after_watch, nullptr);
  return G_SOURCE_REMOVE;
}

gboolean watch(gpointer) {
  if (idle_source != 0 && g_get_monotonic_time() - asked_at > kIdleWaitUs) {
    // A page that keeps its loop busy all the time has no idle moment: it gets its collection
    // between two of its events instead.
    g_source_remove(idle_source);
    collect_when_idle(nullptr);
    return G_SOURCE_CONTINUE;
  }
  if (collecting || pages.empty()) return G_SOURCE_CONTINUE;
  guint64 now = resident_bytes();
  if (settled == 0 || now < settled) {
    settled = now;
    return G_SOURCE_CONTINUE;
  }
  if (now - settled < std::max(kMinGrowth, settled / kGrowthDivisor)) return G_SOURCE_CONTINUE;
  if (g_get_monotonic_time() < next_allowed) return G_SOURCE_CONTINUE;
  collecting = true;
  asked_at = g_get_monotonic_time();
  // Below the engine's frames, input and timers: between two frames of a busy page.
  idle_source = g_idle_add_full(G_PRIORITY_LOW, collect_when_idle, nullptr, nullptr);
  return G_SOURCE_CONTINUE;
}

struct Release {
  WebKitUserMessage* message;
  guint64 resident_before;
};

gboolean trim(gpointer data) {
  auto* r = static_cast<Release*>(data);
  malloc_trim(0);
  settled = resident_bytes();
  webkit_user_message_send_reply(
      r->message, webkit_user_message_new(kReleaseMemoryMessage, g_variant_new("(tt)", r->resident_before, settled)));
  g_object_unref(r->message);
  delete r;
  return G_SOURCE_REMOVE;
}

gboolean on_message(WebKitWebPage*, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), kReleaseMemoryMessage) != 0) return FALSE;
  auto* r = new Release{WEBKIT_USER_MESSAGE(g_object_ref(message)), resident_bytes()};
  // Hidden, the page draws no frames: nothing to keep smooth.
  collect();
  g_timeout_add_seconds(kTrimAfterSeconds, trim, r);
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  pages.push_back(page);
  g_object_weak_ref(G_OBJECT(page), forget_page, nullptr);
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  full_collection = reinterpret_cast<Collect>(dlsym(RTLD_DEFAULT, "JSSynchronousGarbageCollectForDebugging"));
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  g_timeout_add_seconds(kWatchSeconds, watch, nullptr);
}
