/*
 * Takes request bodies and headers in from WebKit as strings and sends text or bytes back as
 * complete responses. The two text variants wrap their body with `owned_bytes` and end in the
 * GBytes `finish_request`, which alone builds the stream, response and headers. Inbound,
 * `read_body` passes the request's stream to `read_stream`, which can also append to bytes already
 * held.
 */
#include "gtk/request_io.h"

#include <libsoup/soup.h>

#include <algorithm>

#include "gtk/gobject_ref.h"
#include "gtk/string_reply.h"
#include "util/json_write.h"
#include "util/secret_wipe.h"

namespace torvane {

std::string json_text(std::string_view text) {
  std::string out;
  json::append_json_string(out, text);
  return out;
}

void finish_request(WebKitURISchemeRequest* request, int status, std::string_view content_type,
                    GBytes* bytes, const Headers& headers) {
  const gsize size = g_bytes_get_size(bytes);
  auto stream = adopt_ref(g_memory_input_stream_new_from_bytes(bytes));
  // The stream holds its own reference, so the caller's is dropped here; `bytes` must not be used
  // after this, which is why the size is read first.
  g_bytes_unref(bytes);
  auto response = adopt_ref(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  webkit_uri_scheme_response_set_status(response.get(), status, nullptr);
  if (!content_type.empty()) {
    webkit_uri_scheme_response_set_content_type(response.get(), std::string(content_type).c_str());
  }
  SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The page reads the type from the headers; the response's own content type alone does not
  // reach them.
  if (!content_type.empty()) {
    soup_message_headers_append(soup_headers, "Content-Type", std::string(content_type).c_str());
  }
  for (const auto& [name, value] : headers) {
    soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), soup_headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

GVariant* bytes_variant(std::string text, bool secret) {
  GBytes* bytes = owned_bytes(std::move(text), secret);
  // TRUE skips the check of the serialized form, which an array of plain bytes meets whatever it
  // holds.
  GVariant* array = g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, bytes, TRUE);
  g_bytes_unref(bytes);
  return array;
}

void finish_request(WebKitURISchemeRequest* request, int status, std::string_view content_type,
                    std::string body, const Headers& headers) {
  finish_request(request, status, content_type, owned_bytes(std::move(body)), headers);
}

void finish_reply(WebKitURISchemeRequest* request, int status, std::string_view content_type, std::string body,
                  bool secret) {
  finish_request(request, status, content_type, owned_bytes(std::move(body), secret), {});
}

std::string read_stream(GInputStream* stream, std::string body, bool secret) {
  if (stream == nullptr) return body;
  std::size_t used = body.size();
  // A stream that knows its length is read into a buffer of that size at once: growing by
  // doubling would fault in and copy twice the bytes (fresh pages are dear).
  bool sized = false;
  if (G_IS_SEEKABLE(stream) && g_seekable_can_seek(G_SEEKABLE(stream))) {
    const goffset at = g_seekable_tell(G_SEEKABLE(stream));
    if (g_seekable_seek(G_SEEKABLE(stream), 0, G_SEEK_END, nullptr, nullptr)) {
      const goffset end = g_seekable_tell(G_SEEKABLE(stream));
      if (g_seekable_seek(G_SEEKABLE(stream), at, G_SEEK_SET, nullptr, nullptr) && end > at) {
        // Room is made first for a secret, so that the resize need not move the text and free an
        // unwiped buffer.
        if (secret) reserve_secret(body, used + static_cast<std::size_t>(end - at) + 1);
        // With 100 bytes held and 1000 left the buffer becomes 1101: the read stops at 1100, one
        // short, which ends the loop without further growth. A stream that turns out longer fills
        // it and goes on by doubling.
        body.resize(used + static_cast<std::size_t>(end - at) + 1);  // one more: the end is seen
        sized = true;
      }
    }
  }
  while (true) {
    if (!sized && body.size() - used < 65536) {
      if (secret) reserve_secret(body, std::max<std::size_t>(2 * body.size(), 1 << 20));
      body.resize(std::max<std::size_t>(2 * body.size(), 1 << 20));
    }
    sized = false;
    gsize n = 0;
    const gboolean ok = g_input_stream_read_all(stream, body.data() + used, body.size() - used, &n, nullptr, nullptr);
    used += n;
    // `g_input_stream_read_all` falls short only at the end or on an error; either way the bytes
    // counted so far are kept.
    if (!ok || used < body.size()) break;
  }
  body.resize(used);
  return body;
}

std::string read_body(WebKitURISchemeRequest* request) {
  auto stream = adopt_ref(webkit_uri_scheme_request_get_http_body(request));
  return read_stream(stream.get());
}

std::string header(WebKitURISchemeRequest* request, const char* name) {
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  if (headers == nullptr) return {};
  const char* value = soup_message_headers_get_one(headers, name);
  return value ? value : "";
}

}  // namespace torvane
