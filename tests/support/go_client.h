// A Go program of the tests' own run with `go run`, its build cache and module folder in a
// folder of the test's (Go otherwise writes them below the home folder).
#pragma once

#include <string>

#include "support/command_output.h"
#include "support/shell_quote.h"
#include "support/temp_dir.h"

namespace torvane::testing {

// `go run SOURCE ARGS`, standard error with standard output.
inline CommandRun run_go(const std::string& source, const std::string& args) {
  const TempDir scratch;
  const std::string where = scratch.path().string();
  return run_command("GOCACHE=" + shell_quote(where + "/go-cache") + " GOPATH=" + shell_quote(where + "/go-path") +
                     " GOFLAGS= go run " + shell_quote(source) + " " + args + " 2>&1");
}

}  // namespace torvane::testing
