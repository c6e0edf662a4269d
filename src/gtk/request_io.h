// Reading WebKit's scheme requests and finishing them with complete responses, and the byte
// arrays the page's messages carry. On the UI thread, but for `read_stream`.
#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace torvane {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The text as a JSON string.
std::string json_text(std::string_view text);

// Finishes a scheme request with a complete response of `bytes` (taken); on the UI thread.
void finish_request(WebKitURISchemeRequest* request, int status, std::string_view content_type,
                    GBytes* bytes, const Headers& headers);
void finish_request(WebKitURISchemeRequest* request, int status, std::string_view content_type,
                    std::string body, const Headers& headers = {});
// A reply's text, as a complete response; a secret's bytes are wiped when WebKit lets go of them.
void finish_reply(WebKitURISchemeRequest* request, int status, std::string_view content_type, std::string body,
                  bool secret);

// A floating "ay" of the text's bytes, without a copy.
GVariant* bytes_variant(std::string text, bool secret = false);

// Reads a stream to its end straight into the text after what `body` holds. A secret's text is
// not left in a buffer that growing lets go of. Any one thread may call it.
std::string read_stream(GInputStream* stream, std::string body = {}, bool secret = false);
// The request's whole body.
std::string read_body(WebKitURISchemeRequest* request);
// The request header's value; empty when it is absent.
std::string header(WebKitURISchemeRequest* request, const char* name);

}  // namespace torvane
