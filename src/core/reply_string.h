// A JSON string written piece by piece into a reply, for texts that arrive in parts (a file
// read in blocks, a document after its header): each piece is escaped straight after the last,
// so the whole text is never held twice.
#pragma once

#include <string>
#include <string_view>

namespace torvane {

class ReplyString {
 public:
  // Opens the string at the end of `out`, which must outlive the writer.
  explicit ReplyString(std::string& out);
  // The piece escaped as append_json_string would; pieces may split a UTF-8 sequence.
  void add(std::string_view piece);
  // Closes the string; nothing may be added after.
  void close();

 private:
  std::string& out_;
};

}  // namespace torvane
