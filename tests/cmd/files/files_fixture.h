// A scratch home folder for the file commands: HOME points into a temporary folder (so the gate
// lets ordinary reads and writes there pass without a prompt) and APPDATA beside it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "support/app_fixture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/json_write.h"

namespace torvane::testing {

class FilesFixture : public ::testing::Test {
 protected:
  FilesFixture() { std::filesystem::create_directories(docs()); }

  std::filesystem::path base() const { return std::filesystem::canonical(scratch_.path()); }
  std::filesystem::path home() const { return base() / "home"; }
  std::filesystem::path docs() const { return home() / "docs"; }

  // Calls a command with {"path": path} plus any extra members.
  std::string call_path(const std::string& command, const std::string& path, json::Value extra = json::Value::object()) {
    extra["path"] = path;
    return fixture_.call(command, Body(extra));
  }
  static std::string quoted(const std::string& text) {
    std::string out;
    json::append_json_string(out, text);
    return out;
  }

  TempDir scratch_;
  ScopedEnv home_{"HOME", (scratch_.path() / "home").string()};
  ScopedEnv profile_{"USERPROFILE", std::nullopt};
  ScopedEnv appdata_{"APPDATA", (scratch_.path() / "appdata").string()};
  AppFixture fixture_;
};

}  // namespace torvane::testing
