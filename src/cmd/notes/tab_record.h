// A tab: the nine keys that a tab file and a page's tab share, in the order both are written.
// The one record has two forms. The page's form types and checks the annotations, requires
// `file_path` and `is_dirty`, accepts the array form and drops unknown keys, so a tab saved by
// the page replaces its file whole. The file form an agent sees keeps the annotations as they
// are and keeps every other key, written back after the known ones, so an agent's write never
// loses what another writer stored; it has no array form.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/notes/annotations.h"
#include "util/json.h"
#include "util/json_record.h"

namespace torvane {

template <class ThreadT, class HighlightT>
struct TabRecord {
  std::string title;
  std::string content;
  std::string file_path;  // empty for a note that lives only in the store
  bool is_dirty = false;
  std::optional<std::string> group;
  std::optional<std::string> color;
  std::vector<ThreadT> threads;
  std::vector<HighlightT> highlights;
  std::map<std::string, std::string> images;
  std::map<std::string, json::Value> extras;  // unknown keys; the page's form keeps none
  friend bool operator==(const TabRecord&, const TabRecord&) = default;
};

enum class TabForm { Page, File };

// The nine fields; `group` and `color` are written as null when absent. Compact text: the nine
// keys in order, then (the file form) the unknown keys in ascending byte order.
template <class Tab>
json::RecordFields<Tab> tab_fields(std::string_view name, TabForm form) {
  using json::field;
  using json::Presence;
  const Presence page_keys = form == TabForm::Page ? Presence::Required : Presence::Optional;
  return json::RecordFields<Tab>{
      .name = name,
      .fields = {field("title", &Tab::title, Presence::Required), field("content", &Tab::content, Presence::Required),
                 field("file_path", &Tab::file_path, page_keys), field("is_dirty", &Tab::is_dirty, page_keys),
                 field("group", &Tab::group), field("color", &Tab::color), field("threads", &Tab::threads),
                 field("highlights", &Tab::highlights), field("images", &Tab::images)},
      .array_form = form == TabForm::Page ? json::ArrayForm::Accepted : json::ArrayForm::Refused,
      .extras = form == TabForm::File ? &Tab::extras : nullptr,
  };
}

}  // namespace torvane
