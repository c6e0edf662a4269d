// A scratch home and data folder for the gate's tests: HOME and APPDATA point into one temporary
// folder, and each test has a gate of its own so no grant or root carries over.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "lib/access/path_grants.h"
#include "lib/access/path_norm.h"
#include "support/temp_dir.h"

namespace torvane::testing {

class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class GateFixture : public ::testing::Test {
 protected:
  GateFixture() {
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(outside());
  }

  // Canonical, so expected paths read as the gate writes them.
  std::filesystem::path base() const { return std::filesystem::canonical(scratch_.path()); }
  std::filesystem::path home() const { return base() / "home"; }
  std::filesystem::path data() const { return base() / "appdata" / "torvane"; }
  std::filesystem::path outside() const { return base() / "outside"; }
  std::filesystem::path grants_file() const { return data() / "path_grants.json"; }
  std::string p(const std::filesystem::path& path) const { return path.string(); }
  // The data folder as APPDATA names it, for the gates the tests make.
  DataFolder data_folder() const { return DataFolder(scratch_.path() / "appdata" / "torvane"); }
  // The home as start-up would find it: HOME as set here, and the account's own.
  HomeFolder home_folder() const { return HomeFolder::from_environment(); }

  TempDir scratch_;
  EnvVar home_{"HOME", (scratch_.path() / "home").c_str()};
  EnvVar profile_{"USERPROFILE", nullptr};
  EnvVar appdata_{"APPDATA", (scratch_.path() / "appdata").c_str()};
};

}  // namespace torvane::testing
