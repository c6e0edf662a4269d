// A page call whose long string arguments travel as their own UTF-8 bytes after the JSON of
// the other arguments, so that neither the page nor the shell escapes or scans them as JSON.
// The layout header says where each part ends: "HEAD;KEY=SIZE;KEY=SIZE…", sizes in bytes, the
// keys URI-escaped, HEAD the length of the JSON object that comes first. The last size may be
// "*": that part is the rest of the body (the page need not measure a string it sends whole).
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"
#include "util/json.h"

namespace torvane {

// The argument object the call stands for: the leading JSON object with each part set under its
// key as a string. Fails on a layout that does not cover the body exactly, a head that is not an
// object, a key given twice or already in the head, or a part that is not UTF-8.
Result<json::Value> join_call_parts(std::string body, std::string_view layout);

}  // namespace torvane
