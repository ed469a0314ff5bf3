// The engine's bare custom-scheme round trip, the limit of the command bridge's transport:
// a WebKitGTK window whose page (on one custom scheme) awaits fetch POSTs to another custom
// scheme that answers each at once with 200 and "null". Prints round trips per second.
// bare_scheme <N> <rounds>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

namespace {

// main() overwrites these defaults from the command line before the page is loaded. page() reads
// them at request time, so later changes would not reach a page already served.
int g_n = 3000;
int g_rounds = 3;

// The calls run strictly one after another, so the rate reflects the latency of a single round
// trip: 3000 calls in 1.5 s give 2000 per second. A first run of 300 calls is thrown away as
// warm-up. The page then posts an array with one rate per round to /result. A failure posts an
// error object to the same path, so the program ends in that case too.
std::string page() {
  return "<!DOCTYPE html><html><body><script>\n"
         "const N = " + std::to_string(g_n) + ", ROUNDS = " + std::to_string(g_rounds) + ";\n"
         "const bare = () => fetch('bare://localhost/x', {method: 'POST', body: '{}', cache: 'no-store', credentials: 'omit'})"
         ".then((r) => r.json());\n"
         // Each answer is parsed and checked, as the bridge's are.
         "async function rate(n) { const t0 = performance.now(); for (let i = 0; i < n; i++) {"
         " const got = await bare(); if (got !== null) throw new Error('answer ' + i + ': ' + JSON.stringify(got)); }"
         " return n / ((performance.now() - t0) / 1000); }\n"
         "(async () => { await rate(300); const out = [];"
         " for (let i = 0; i < ROUNDS; i++) out.push(await rate(N));"
         " fetch('bare://localhost/result', {method: 'POST', body: JSON.stringify(out)}); })()"
         ".catch((e) => fetch('bare://localhost/result', {method: 'POST', body: JSON.stringify({error: String(e)})}));\n"
         "</script></body></html>";
}

// g_bytes_new copies the body, so the string may go away when this returns. The stream keeps its
// own reference to the bytes and the response one to the stream, which is why each local reference
// is dropped right after it is handed on.
void reply(WebKitURISchemeRequest* req, const char* origin, std::string body, const char* type) {
  gsize size = body.size();
  GBytes* bytes = g_bytes_new(body.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_content_type(resp, type);
  // The page and the bare scheme are different origins, so the engine lets the script read an
  // answer only if this header names the page's origin. The page itself is a top-level load and
  // passes null. The response takes ownership of the headers, so they are not freed here.
  if (origin) {
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(h, "Access-Control-Allow-Origin", origin);
    webkit_uri_scheme_response_set_http_headers(resp, h);
  }
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
}

void on_page(WebKitURISchemeRequest* req, gpointer) { reply(req, nullptr, page(), "text/html"); }

void on_bare(WebKitURISchemeRequest* req, gpointer) {
  SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(req);
  const char* origin = h ? soup_message_headers_get_one(h, "Origin") : nullptr;
  if (g_str_equal(webkit_uri_scheme_request_get_path(req), "/result")) {
    GInputStream* body = webkit_uri_scheme_request_get_http_body(req);
    // The buffer starts zeroed and at most 4095 bytes are read, so the text is always terminated
    // for printf. A longer result would be cut there.
    char buf[4096] = {0};
    gsize n = 0;
    if (body) {
      g_input_stream_read_all(body, buf, sizeof buf - 1, &n, nullptr, nullptr);
      g_object_unref(body);
    }
    std::printf("%s\n", buf);
    std::fflush(stdout);
    // This only asks the main loop to stop. The handler still goes on to answer the request below
    // before gtk_main() returns.
    gtk_main_quit();
  }
  reply(req, origin, "null", "application/json");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) g_n = std::atoi(argv[1]);
  if (argc > 2) g_rounds = std::atoi(argv[2]);
  gtk_init(&argc, &argv);
  WebKitWebContext* ctx = webkit_web_context_new();
  // Both handlers must be in place on this context before the view loads its first address, or the
  // engine would not know the schemes.
  webkit_web_context_register_uri_scheme(ctx, "page", on_page, nullptr, nullptr);
  webkit_web_context_register_uri_scheme(ctx, "bare", on_bare, nullptr, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx);
  for (const char* s : {"page", "bare"}) webkit_security_manager_register_uri_scheme_as_secure(sm, s);
  // Only the bare scheme is fetched across origins, so only it needs to take part in CORS.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, "bare");
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 800, 600);
  // The context can be set only while the view is being constructed, hence g_object_new with the
  // property.
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, nullptr));
  gtk_container_add(GTK_CONTAINER(win), view);
  gtk_widget_show_all(win);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "page://localhost/");
  // Runs until on_bare receives /result. An error from the page shows in the printed JSON, not in
  // the exit status.
  gtk_main();
  return 0;
}
