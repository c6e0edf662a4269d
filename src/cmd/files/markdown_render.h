// Markdown to an HTML fragment for the preview: CommonMark with tables, footnotes,
// strikethrough and task lists, and nothing else (no autolinks, no tag filter). Raw HTML
// passes through unchanged; the page's content-security policy keeps it from running script.
#pragma once

#include <string>
#include <string_view>

namespace torvane {

// Footnotes are numbered in the order their labels first occur, as a reference or as a
// definition, and every definition stays where it was written (a definition nested in a quote
// or list comes back at the top level). Safe to call from several threads at once. A single
// table row of very many cells is slow (quadratic in the parser), so keep this off the UI
// thread.
std::string render_markdown(std::string_view markdown);

}  // namespace torvane
