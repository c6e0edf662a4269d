// The web-process extension: WebKitGTK cannot take over an http host, so every request for
// http://tvasset.localhost/… is sent to the tvasset scheme instead, path and query kept. The
// page and the documents keep the http form of the URL.
#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <string>

namespace {

constexpr char kWebForm[] = "http://tvasset.localhost/";
constexpr char kSchemeForm[] = "tvasset://localhost/";

gboolean on_send_request(WebKitWebPage*, WebKitURIRequest* request, WebKitURIResponse*, gpointer) {
  const char* uri = webkit_uri_request_get_uri(request);
  if (uri != nullptr && std::strncmp(uri, kWebForm, sizeof kWebForm - 1) == 0) {
    std::string rewritten = std::string(kSchemeForm) + (uri + sizeof kWebForm - 1);
    webkit_uri_request_set_uri(request, rewritten.c_str());
  }
  return FALSE;  // let the (rewritten) request go on
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
