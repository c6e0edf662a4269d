// Markdown to an HTML fragment for the preview: CommonMark with tables, footnotes,
// strikethrough and task lists, and nothing else (no autolinks, no tag filter). Raw HTML
// passes through unchanged; the page's content-security policy keeps it from running script.
#pragma once

#include <stdlib.h>

#include <cstddef>
#include <string_view>

#include "util/c_handle.h"

namespace torvane {

// The parser's own buffer, handed on without a copy (a preview can be many megabytes).
class RenderedHtml {
 public:
  RenderedHtml() = default;
  RenderedHtml(char* text, std::size_t size) : text_(text), size_(size) {}
  std::string_view view() const { return {text_ ? text_.get() : "", size_}; }

 private:
  CHandle<char, ::free> text_;
  std::size_t size_ = 0;
};

// Footnotes are numbered in the order their labels first occur, as a reference or as a
// definition, and every definition stays where it was written (a definition nested in a quote
// or list comes back at the top level). Safe to call from several threads at once, and linear
// in the text's length: a text past a parse budget (parse_budget.h: in proportion to the text,
// up to a fixed bound) is rendered the budget's way, as the runnable content is read from it.
RenderedHtml render_markdown(std::string_view markdown);

}  // namespace torvane
