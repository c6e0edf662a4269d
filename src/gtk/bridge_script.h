// The script every top frame of tvapp://localhost gets at document start: the page's side of
// the bridge. The key only lives in this closure, so another frame cannot call commands.
#pragma once

#include <string>
#include <string_view>

namespace torvane {

std::string bridge_script(std::string_view key);

}  // namespace torvane
