/*
 * Recognises fenced code and mark tags one line at a time, and reshapes a stored thread into a
 * worklog. Callers pass a note's lines in order to track_code_fence, which keeps its state in
 * their CodeFence, and look for marks on the lines it accepts. find_marks knows nothing of fences,
 * and the colors it returns are views into the caller's line.
 */
#include "cmd/etapi/organize/marks.h"

#include "util/unicode.h"

namespace torvane::etapi {
namespace {

std::size_t run_of(std::string_view text, char c) {
  std::size_t n = 0;
  while (n < text.size() && text[n] == c) ++n;
  return n;
}

// Past the White_Space characters from `at`.
std::size_t skip_white_space(std::string_view text, std::size_t at) {
  while (at < text.size()) {
    std::size_t next = at;
    if (!is_white_space(next_scalar(text, next))) break;
    at = next;
  }
  return at;
}

// A missing key and a non-object both give null, so the result's keys are there whatever was
// stored.
json::Value copied(const json::Value& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? json::Value(nullptr) : *found;
}

}  // namespace

std::size_t code_fence_run_length(std::string_view line) {
  const std::string_view rest = trim_start(line);
  std::size_t run = 0;
  while (run < rest.size() && (rest[run] == '`' || rest[run] == '~')) ++run;
  // The loop takes both characters, so a mixed run is measured whole and then refused: three
  // tildes and a backtick count 4, but the first character repeats 3 times. Testing for 3 first
  // keeps rest[0] off an empty line.
  if (run < 3 || run_of(rest, rest[0]) != run) return 0;
  return run;
}

bool track_code_fence(CodeFence& fence, std::string_view line) {
  const std::size_t run = code_fence_run_length(line);
  if (run == 0) return fence.marker == 0;
  const std::string_view rest = trim_start(line);
  // After an opening run of 4 tildes, 3 tildes or any backticks leave the fence open, and 5 tildes
  // close it.
  if (fence.marker == 0) {
    fence = {rest[0], run};
  } else if (rest[0] == fence.marker && run >= fence.length && trim(rest.substr(run)).empty()) {
    fence = {};
  }
  return false;
}

std::vector<MarkMatch> find_marks(std::string_view line) {
  constexpr std::string_view open = "<mark";
  constexpr std::string_view attribute = "data-color=\"";
  constexpr std::string_view close = "</mark>";
  std::vector<MarkMatch> marks;
  std::size_t from = 0;
  while (true) {
    const std::size_t start = line.find(open, from);
    if (start == std::string_view::npos) return marks;
    MarkMatch match{.start = start};
    std::size_t at = start + open.size();
    const std::size_t spaced = skip_white_space(line, at);
    if (spaced > at) {
      if (line.substr(spaced, attribute.size()) != attribute) {
        // A failed match resumes one byte on, so a complete tag later in the line is still found.
        from = start + 1;
        continue;
      }
      const std::size_t value = spaced + attribute.size();
      // The color ends at the first quote, and ">" must follow at once, so a tag with a second
      // attribute is no match.
      const std::size_t quote = line.find('"', value);
      if (quote == std::string_view::npos || quote + 1 >= line.size() || line[quote + 1] != '>') {
        from = start + 1;
        continue;
      }
      match.color = line.substr(value, quote - value);
      at = quote + 2;
    } else if (at < line.size() && line[at] == '>') {
      ++at;
    } else {
      from = start + 1;
      continue;
    }
    // The first closing tag ends the match; an opening tag before it counts as text.
    const std::size_t end_tag = line.find(close, at);
    if (end_tag == std::string_view::npos) {
      from = start + 1;
      continue;
    }
    match.text_start = at;
    match.text_end = end_tag;
    match.end = end_tag + close.size();
    marks.push_back(match);
    from = match.end;
  }
}

json::Value worklogs_to_json(const json::Value& thread) {
  json::Value worklog = json::Value::object();
  worklog["created_at"] = copied(thread, "created_at");
  worklog["description"] = copied(thread, "description");
  worklog["id"] = copied(thread, "id");
  worklog["quote"] = copied(thread, "selected_text");
  json::Value entries = json::Value::array();
  const json::Value messages = copied(thread, "messages");
  if (messages.is_array()) {
    for (const json::Value& message : messages) {
      entries.push_back(json::Value{{"body", copied(message, "body")},
                                    {"created_at", copied(message, "created_at")},
                                    {"id", copied(message, "id")}});
    }
  }
  worklog["entries"] = std::move(entries);
  return worklog;
}

}  // namespace torvane::etapi
