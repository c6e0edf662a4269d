// A sound save through the page's command of each store that keeps a data file (the trust
// store aside, whose content needs a document), for tests that fill every store.
#pragma once

#include <vector>

namespace torvane::testing {

struct StoreCall {
  const char* name;
  const char* args;
};

inline std::vector<StoreCall> sound_store_saves() {
  return {
      {"save_settings", R"({"settings":{"font_family":"Inter","font_size":15,"dark_mode":true,"shell":"bash","shell_arg":"-c","etapi_enabled":false,"etapi_token":""}})"},
      {"save_tab", R"({"id":"b1","tab":{"title":"b1","content":"b1 v0","file_path":"","is_dirty":true}})"},
      {"save_session_index", R"({"index":[{"id":"b1","title":"b1","file_path":""}]})"},
      {"save_categories", R"({"data":{"categories":[{"id":"w","name":"W","color":""}],"active_id":null}})"},
      {"file_notes_save", R"({"path":"/w/a.md","notes":{"threads":[{"id":"t","from":1,"to":2}]}})"},
      {"save_ssh_profiles", R"({"profiles":[]})"},
  };
}

}  // namespace torvane::testing
