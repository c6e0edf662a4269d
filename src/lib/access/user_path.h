// A path as a request named it, before the gate judged it. It holds the text but hands it to no
// one outside access/: the gate turns it into a checked path, and the only other way out is the
// echo a message or a reply repeats. A row whose check depends on its other arguments (an
// optional output, a loose delete, a root with names below it) takes one of these.
#pragma once

#include <string>
#include <utility>

#include "util/json_record.h"

namespace torvane {

struct UserPathText;

class UserPath {
 public:
  // An argument declared with `path_arg` must be a type that names the user's paths.
  static constexpr bool kNamesUserPaths = true;

  UserPath() = default;
  // Nothing was named ("").
  bool empty() const { return text_.empty(); }
  // Nothing but white space was named.
  bool blank() const;

 private:
  explicit UserPath(std::string text) : text_(std::move(text)) {}
  friend struct json::Decoder<UserPath>;
  friend struct UserPathText;
  std::string text_;
};

// The text as the request gave it, for a message or a reply that repeats the request. Nothing
// opens it: a place is reached only through what the gate answers.
std::string echo_text(const UserPath& path);

}  // namespace torvane

namespace torvane::json {

template <>
struct Decoder<UserPath> {
  static Read<UserPath> read(const Node& node) { return UserPath(TV_TRY(read_string(node))); }
};

}  // namespace torvane::json
