// A reply whose JSON text is one string goes to the page as that string's own text, which the
// page takes with `response.text()` instead of parsing a literal as long as the text.
#pragma once

#include <string>

namespace torvane {

// Turns the JSON text of one string ("…" with its escapes) into the string's UTF-8 text, in
// place. False, with `json` unchanged, for any other JSON text and for a string whose text
// UTF-8 cannot carry (an escaped lone surrogate), which keeps its JSON form.
bool unquote_json_string(std::string& json);

}  // namespace torvane
