/*
 * Tests a path text for being only white space and echoes it through UserPathText.
 */
#include "lib/access/user_path.h"

#include "lib/access/checked_path_text.h"
#include "util/unicode.h"

namespace torvane {

bool UserPath::blank() const { return trim(text_).empty(); }

std::string echo_text(const UserPath& path) { return UserPathText::of(path); }

}  // namespace torvane
