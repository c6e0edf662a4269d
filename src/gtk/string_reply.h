// A reply whose JSON text is one string goes to the page as that string's own text, which the
// page takes with `response.text()` instead of parsing a literal as long as the text. A reply's
// text goes to WebKit as bytes that keep the text's own buffer.
#pragma once

#include <glib.h>

#include <string>

namespace torvane {

// Turns the JSON text of one string ("…" with its escapes) into the string's UTF-8 text, in
// place. False, with `json` unchanged, for any other JSON text and for a string whose text
// UTF-8 cannot carry (an escaped lone surrogate), which keeps its JSON form.
bool unquote_json_string(std::string& json);

// Bytes that keep the text's own buffer: a large reply or batch is not copied again. A secret's
// text is wiped, its whole buffer, when the last holder of the bytes (WebKit, once it has read
// them) lets go of them.
GBytes* owned_bytes(std::string text, bool secret = false);

}  // namespace torvane
