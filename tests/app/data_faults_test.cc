// Every read, write, sync and rename of each data-file store made to fail in turn, with each
// errno that matters there: the store's load or save answers an error that names the failure,
// no byte of any data file changes, nothing is set aside, and the same call once the fault is
// gone answers as before.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/app_fixture.h"
#include "support/scoped_env.h"
#include "support/store_saves.h"
#include "support/temp_dir.h"
#include "util/error.h"
#include "util/io_faults.h"

namespace torvane {
namespace {

namespace fs = std::filesystem;

// Every file below the data folder with its bytes: what must not change.
std::map<std::string, std::string> data_files(const fs::path& data) {
  std::map<std::string, std::string> files;
  for (auto it = fs::recursive_directory_iterator(data); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file()) files[fs::relative(it->path(), data).string()] = testing::read_file(it->path());
  }
  return files;
}

using testing::StoreCall;

const char* const kContent = "# t\\n\\n```sh {run=inline}\\necho hi\\n```\\n";

TEST(DataFileFaults, EveryFailingStepOfEveryStoreIsSaidAndChangesNothing) {
  testing::TempDir scratch;
  testing::ScopedEnv appdata("APPDATA", scratch.path().string());
  testing::ScopedEnv no_keyring("TORVANE_NO_KEYRING", "1");
  const fs::path data = scratch / "torvane";
  const std::string trust_content = std::string(R"({"content":")") + kContent + R"("})";

  // Each store holds sound content first.
  std::vector<StoreCall> setup = testing::sound_store_saves();
  setup.push_back({"trust_record", trust_content.c_str()});
  {
    testing::AppFixture fixture;
    for (const StoreCall& call : setup) ASSERT_TRUE(fixture.call(call.name, call.args).starts_with("ok")) << call.name;
  }
  const auto before = data_files(data);
  ASSERT_GE(before.size(), setup.size());

  // The loads and the saves that replace a file, each over a sound file.
  const std::vector<StoreCall> calls = {
      {"load_tab", R"({"id":"b1"})"},
      {"save_tab", R"({"id":"b1","tab":{"title":"b1","content":"b1 v1","file_path":"","is_dirty":true}})"},
      {"load_session_index", "{}"},
      {"save_session_index", R"({"index":[{"id":"b1","title":"b1 renamed","file_path":""}]})"},
      {"load_categories", "{}"},
      {"save_categories", R"({"data":{"categories":[],"assignments":{}}})"},
      {"file_notes_load", R"({"path":"/w/a.md"})"},
      {"file_notes_save", R"({"path":"/w/a.md","notes":{"threads":[{"id":"u","from":1,"to":2}]}})"},
      {"save_settings", R"({"settings":{"font_family":"Mono","font_size":12,"dark_mode":false,"shell":"bash","shell_arg":"-c","etapi_enabled":false,"etapi_token":""}})"},
      {"save_ssh_profiles", R"({"profiles":[{"name":"p","host":"h","user":"u","port":22,"auth_type":"key","identity_file":""}]})"},
      {"trust_check", trust_content.c_str()},
      {"trust_clear_documents", "{}"},
  };
  struct StepErrors {
    IoStep step;
    std::vector<int> errors;
  };
  const std::vector<StepErrors> steps = {
      {IoStep::Open, {EMFILE, ENFILE, ENOMEM, EIO, EACCES, EINTR}},
      {IoStep::Read, {ENOMEM, EIO, ETIMEDOUT}},
      {IoStep::Write, {ENOSPC, EIO, EDQUOT}},
      {IoStep::Sync, {EIO, ENOSPC}},
      {IoStep::Rename, {EIO, ENOSPC, EACCES}},
  };
  std::size_t faults_met = 0;
  for (const StoreCall& call : calls) {
    const bool is_save = std::string_view(call.name).starts_with("save") || std::string_view(call.name).starts_with("file_notes_save") ||
                         std::string_view(call.name) == "trust_clear_documents";
    // What the call answers untouched, and how many of each step it takes.
    std::string sound;
    std::map<IoStep, std::uint64_t> counted;
    {
      testing::AppFixture fixture;
      arm_io_fault(IoStep::Open, 0, 0);
      sound = fixture.call(call.name, call.args);
      for (const StepErrors& s : steps) counted[s.step] = io_steps_counted(s.step);
      disarm_io_faults();
      ASSERT_TRUE(sound.starts_with("ok")) << call.name << ": " << sound;
    }
    // A save that went through changed its file: the sound state comes back for the next case.
    auto restore = [&] {
      fs::remove_all(data);
      fs::create_directories(data);
      fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
      for (const auto& [name, bytes] : before) {
        fs::create_directories((data / name).parent_path());
        fs::permissions((data / name).parent_path(), fs::perms::owner_all, fs::perm_options::replace);
        testing::write_file(data / name, bytes);
        fs::permissions(data / name, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
      }
    };
    restore();
    for (const StepErrors& s : steps) {
      for (std::uint64_t nth = 1; nth <= counted[s.step]; ++nth) {
        for (const int error : s.errors) {
          const std::string label = std::string(call.name) + " step " + std::to_string(static_cast<int>(s.step)) +
                                    " call " + std::to_string(nth) + " errno " + std::to_string(error);
          testing::AppFixture fixture;
          arm_io_fault(s.step, nth, error);
          const std::string reply = fixture.call(call.name, call.args);
          disarm_io_faults();
          ++faults_met;
          EXPECT_TRUE(reply.starts_with("error: ")) << label << ": " << reply;
          EXPECT_NE(reply.find(os_error_text(error)), std::string::npos) << label << ": " << reply;
          EXPECT_EQ(data_files(data), before) << label << ": " << reply;
          // Once the fault is gone the store answers what it held (a load) or takes the save.
          const std::string again = fixture.call(call.name, call.args);
          if (is_save) {
            EXPECT_TRUE(again.starts_with("ok")) << label << ": " << again;
            restore();
          } else {
            EXPECT_EQ(again, sound) << label;
          }
        }
      }
    }
  }
  EXPECT_GT(faults_met, 0u);
}

}  // namespace
}  // namespace torvane
