// The tvapp scheme's files and the tvasset scheme's requests.
#include <libsoup/soup.h>

#include "gtk/request_io.h"
#include "gtk/shell_impl.h"
#include "gtk/ui_files.h"

namespace torvane {

std::string_view content_security_policy() {
  // The pieces join into one string, so their trailing spaces matter: without the one before
  // `tvasset:` that source would fuse with the host before it.
  return "default-src 'self' blob: data:; "
         "script-src 'self' 'unsafe-eval'; "
         "style-src 'self' 'unsafe-inline'; "
         "img-src 'self' data: blob: asset: http://asset.localhost https://*.diagrams.net "
         "tvasset: http://tvasset.localhost; "
         "font-src 'self' data:; "
         "media-src 'self' data: blob:; "
         "frame-src https://*.diagrams.net; "
         "connect-src 'self' blob: https://*.diagrams.net wss://*.diagrams.net";
}

void GtkShell::Impl::serve_app(WebKitURISchemeRequest* request) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.starts_with("/__ipc/")) {
    // The prefix is 7 characters long: `/__ipc/open` is served as `open`.
    serve_ipc(request, path.substr(7));
    return;
  }
  if (path.empty() || path == "/") path = options.start_path;
  // Both kinds of file outlive every response, which is served from them without a copy.
  std::optional<std::string_view> content;
  // Given files replace the packed ones altogether: a path missing there is a 404, even when a
  // packed file has it.
  if (options.files) {
    auto it = options.files->find(path);
    if (it != options.files->end()) content = it->second;
  } else {
    content = packed_ui_file(path);
  }
  if (!content) {
    finish_request(request, 404, "text/plain", "Not Found");
    return;
  }
  finish_request(request, 200, ui_mime_type(path), g_bytes_new_static(content->data(), content->size()),
                 {{"Content-Security-Policy", std::string(content_security_policy())}});
}

void GtkShell::Impl::serve_asset(WebKitURISchemeRequest* request) {
  SchemeRequest incoming;
  incoming.method = webkit_uri_scheme_request_get_http_method(request);
  incoming.uri = webkit_uri_scheme_request_get_uri(request);
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    // The callback runs once for each header value before this call returns, so it can fill the
    // local `incoming`; a repeated name gives several pairs.
    soup_message_headers_foreach(headers, +[](const char* name, const char* value, gpointer data) {
      static_cast<SchemeRequest*>(data)->headers.emplace_back(name, value);
    }, &incoming);
  }
  incoming.body = read_body(request);
  // The handler may answer after this function has returned; the reference keeps the request alive
  // until then.
  std::shared_ptr<WebKitURISchemeRequest> held = add_ref(request);
  // Shared by every copy of the responder, so only the first answer counts, whichever thread it
  // comes from.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  SchemeResponder responder = [this, held, answered](SchemeResponse response) {
    if (answered->exchange(true)) return;
    post([held, response = std::move(response)]() mutable {
      std::string type;
      Headers rest;
      for (auto& [name, value] : response.headers) {
        // `finish_request` adds the type header itself, so left among the rest it would go out
        // twice. Names match in any case, and the last of several types wins.
        if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
          type = value;
        } else {
          rest.emplace_back(name, value);
        }
      }
      finish_request(held.get(), response.status, type, std::move(response.body), rest);
    });
  };
  if (asset_handler) {
    asset_handler(std::move(incoming), std::move(responder));
  } else {
    responder(SchemeResponse{404, {{"Content-Type", "text/plain"}}, "Not Found"});
  }
}

}  // namespace torvane
