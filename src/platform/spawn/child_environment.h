// The environment a child gets: this process's own, without the variables that are ours alone
// (the agent's token and the like), which no child inherits.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace torvane {

// True for the names children never inherit: upper-cased, they start with "TORVANE_" or
// contain "ETAPI". Names that are not UTF-8 are kept.
bool is_private_variable(std::string_view name);

// This process's environment ("NAME=value" entries) without the named variables (exact names).
std::vector<std::string> environment_without(const std::vector<std::string>& names);

// This process's environment without every private variable (is_private_variable).
std::vector<std::string> child_environment();

}  // namespace torvane
