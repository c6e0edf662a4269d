// The session's Secret Service as secret-tool sees it, for tests that check what the program
// left in the credential store under the service "torvane".
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "support/command_output.h"
#include "support/driver.h"

namespace torvane::testing {

// The account's secret, or none when there is no entry.
inline std::optional<std::string> secret_tool_lookup(const std::string& account) {
  return command_output("secret-tool lookup service torvane account " + shell_quote(account));
}

// The number of items held for the account, in any collection.
inline std::size_t secret_tool_items(const std::string& account) {
  const std::string out =
      command_output("secret-tool search --all service torvane account " + shell_quote(account) + " 2>&1")
          .value_or("");
  std::size_t count = 0;
  for (std::size_t at = 0; (at = out.find("secret = ", at)) != std::string::npos; ++at) ++count;
  return count;
}

}  // namespace torvane::testing
