/*
 * Checks how settings.json and the credential store together keep one settings record, with its
 * token either in the store behind a reference or in clear in the file. Tests put raw bytes in a
 * temporary data folder and load them, or write a record and inspect the file and the fake
 * backend. The loads also report through a flag, which tests preset so that both a change and the
 * lack of one show. The later tests go through SettingsStore and save_settings, where a new record
 * replaces the one in memory after the write has succeeded. The last test repeats the load and
 * write paths while freed heap blocks are searched for the token.
 */
#include "cmd/settings/settings_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cmd/settings/python_oracle.h"
#include "platform/keyring/keyring_fake.h"
#include "support/freed_blocks.h"
#include "support/temp_dir.h"
#include "support/env_data_folder.h"

namespace torvane {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// The object is left open on purpose: callers append "}" alone, or a comma, more members and "}".
// Used as it stands it is not valid JSON.
const char* const kFiveKeys =
    R"({"font_family":"Sans","font_size":14,"dark_mode":true,)"
    R"("shell":"/bin/bash","shell_arg":"-lc")";

class SettingsFileTest : public testing::KeyringTest {
 protected:
  void SetUp() override {
    KeyringTest::SetUp();
    flags.token_keyring_failed = false;
  }
  // A load through the test's store, reporting to the test's flags.
  Settings load() { return load_settings_state(testing::env_data_folder(), keyring, flags).settings; }

  fs::path file() const { return data_dir() / "settings.json"; }
  // The folder has to be made here because a test starts without one. Each call replaces the
  // earlier bytes, so loops can reuse the same path.
  void put_file(const std::string& bytes) {
    fs::create_directories(data_dir());
    write_file(file(), bytes);
  }
  json::Value file_json() const { return json::read_value(read_file(file())).value(); }

  AppFlags flags;
};

// The mask drops the file type and keeps the permission, set-id and sticky bits, so a regular file
// with st_mode 0100600 gives 0600. The struct starts zeroed, so a failed stat returns 0 besides
// failing the expectation.
unsigned mode_of(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

TEST_F(SettingsFileTest, NoFileGivesTheDefaultRecordAndCreatesNothing) {
  // Starts true because a load without a file must not touch the flag; starting from false, a
  // wrong clearing would go unnoticed.
  flags.token_keyring_failed = true;
  EXPECT_EQ(load(), settings_default());
  EXPECT_FALSE(fs::exists(appdata.path() / "torvane"));
  EXPECT_TRUE(flags.token_keyring_failed);
}

// Files that do not give a record fall back to the default record, leave the file and the
// flag as they were and never ask the store.
TEST_F(SettingsFileTest, UnusableFilesFallBackToTheDefaults) {
  const std::string five = std::string(kFiveKeys) + "}";
  // Each entry breaks at a different point: bytes before or after the object, the wrong JSON type,
  // missing keys, a cut UTF-8 sequence, no content. The last one is well formed and has the five
  // keys, but a single out-of-range field (ui_scale -1) still discards the whole record, including
  // its "Sans" font.
  const std::vector<std::string> files = {
      "\xEF\xBB\xBF" + five,  // a byte-order mark is not JSON
      "[]",
      "{}",
      five + " x",
      five + "\xFF",
      "{\"font_family\":\"\xC3\"}",
      "5",
      "",
      R"({"font_family":"Sans","font_size":14,"dark_mode":true,"shell":"s","shell_arg":"-c","etapi_token_ref":"keyring:etapi-token","ui_scale":-1})",
  };
  // With an entry present, a load that followed the reference in the last file would return
  // "stored" as the token and no longer equal the defaults.
  backend->put("etapi-token", "stored");
  for (const std::string& bytes : files) {
    SCOPED_TRACE(bytes);
    put_file(bytes);
    flags.token_keyring_failed = true;
    EXPECT_EQ(load(), settings_default());
    EXPECT_TRUE(flags.token_keyring_failed);
    EXPECT_EQ(read_file(file()), bytes);
  }
}

TEST_F(SettingsFileTest, AFolderInPlaceOfTheFileFallsBackToo) {
  fs::create_directories(file());
  EXPECT_EQ(load(), settings_default());
  EXPECT_TRUE(fs::is_directory(file()));
}

TEST_F(SettingsFileTest, FiveKeysGiveThePerFieldDefaultsAndKeepBash) {
  put_file(std::string(kFiveKeys) + "}");
  flags.token_keyring_failed = true;
  Settings loaded = load();
  // A file that yields a record without a token reference clears the flag, unlike the unusable
  // files above, which leave it alone.
  EXPECT_FALSE(flags.token_keyring_failed);
  EXPECT_EQ(loaded.font_family, "Sans");
  EXPECT_EQ(loaded.theme_variant, "");
  EXPECT_EQ(loaded.editor_zoom, 0u);
  EXPECT_EQ(loaded.runners, default_runners());
  // No migration to another shell on this platform.
  EXPECT_EQ(loaded.shell, "/bin/bash");
  EXPECT_EQ(loaded.shell_arg, "-lc");
}

TEST_F(SettingsFileTest, LoadRestoresTheTokenOnlyFromItsOwnAccount) {
  // NoKeyringVariable and Disabled are two ways in which the store cannot be asked. Both must keep
  // the reference for later saves, whereas a working store that has no entry must not.
  enum class Store { Working, NoKeyringVariable, Disabled };
  struct Case {
    const char* what;
    std::string members;
    Store store;
    bool entry;
    std::string token;
    bool flag;
    // The reference the load hands back when the store could not be asked. It stays empty when the
    // store answered, even if the answer was that there is no entry.
    std::optional<std::string> unrestored;
  };
  const std::vector<Case> cases = {
      {"stored token", R"("etapi_token":"","etapi_token_ref":"keyring:etapi-token")",
       Store::Working, true, "stored", false, std::nullopt},
      {"no entry", R"("etapi_token":"","etapi_token_ref":"keyring:etapi-token")", Store::Working,
       false, "", true, std::nullopt},
      {"variable set", R"("etapi_token":"","etapi_token_ref":"keyring:etapi-token")",
       Store::NoKeyringVariable, true, "", true, "keyring:etapi-token"},
      {"store switched off", R"("etapi_token":"","etapi_token_ref":"keyring:etapi-token")",
       Store::Disabled, true, "", true, "keyring:etapi-token"},
      {"token in clear", R"("etapi_token":"clear")", Store::Working, true, "clear", false,
       std::nullopt},
      {"another account", R"("etapi_token":"","etapi_token_ref":"keyring:signing-identity-key")",
       Store::Working, true, "", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto fake = std::make_shared<testing::FakeBackend>();
    if (c.entry) {
      fake->put("etapi-token", "stored");
      // Gives the "another account" case something to find: if the load followed whatever account
      // the file names, the token would come back as "private key" instead of empty.
      fake->put("signing-identity-key", "private key");
    }
    CredentialStore store(fake, short_deadline);
    // Done after the entries are put in, so the entry exists but cannot be reached, which differs
    // from the "no entry" case.
    if (c.store == Store::Disabled) testing::switch_off(store, *fake);
    if (c.store == Store::NoKeyringVariable) ::setenv("TORVANE_NO_KEYRING", "1", 1);
    put_file(std::string(kFiveKeys) + "," + c.members + "}");
    // Starts as the opposite of the expected value, so every case proves that the load sets the
    // flag itself. For "stored token" it goes from true to false, for "no entry" from false to
    // true.
    flags.token_keyring_failed = !c.flag;

    LoadedSettings loaded = load_settings_state(testing::env_data_folder(), store, flags);
    EXPECT_EQ(loaded.settings.etapi_token, c.token);
    EXPECT_EQ(flags.token_keyring_failed, c.flag);
    EXPECT_EQ(loaded.unrestored_token_ref, c.unrestored);
    ::unsetenv("TORVANE_NO_KEYRING");
  }
}

TEST_F(SettingsFileTest, ArrayFormRestoresNothingAndClearsTheFlag) {
  // Values by position instead of by name: "Sans" lands in font_family. The empty array among the
  // unusable files shows that the array form also needs its values.
  put_file(R"(["Sans",14,true,"bash","-c"])");
  flags.token_keyring_failed = true;
  Settings loaded = load();
  EXPECT_EQ(loaded.font_family, "Sans");
  EXPECT_FALSE(flags.token_keyring_failed);
  // No reference can be given in this array, so the load has no reason to call the backend at all.
  EXPECT_EQ(backend->calls(), 0);
}

TEST_F(SettingsFileTest, WritesTheTokenToTheStoreOrIntoTheFile) {
  struct Case {
    const char* what;
    std::string token;
    bool store_off;
    std::string file_token;
    bool file_ref;
    std::optional<std::string> entry;
  };
  const std::vector<Case> cases = {
      {"empty token deletes the entry", "", false, "", false, std::nullopt},
      {"stored token leaves a reference", "tok", false, "", true, "tok"},
      {"a switched-off store keeps it in clear", "tok", true, "tok", false, "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case begins with an older entry, so deletion, replacement and being left alone can be
    // told apart. The switched-off store cannot change it, hence "old" stays there while the file
    // carries "tok".
    backend->put("etapi-token", "old");
    CredentialStore store(backend, short_deadline);
    if (c.store_off) testing::switch_off(store, *backend);
    Settings s = settings_default();
    s.etapi_token = c.token;
    ASSERT_TRUE(write_settings_file(testing::env_data_folder(), store, s));
    json::Value written = file_json();
    EXPECT_EQ(written["etapi_token"], c.file_token);
    EXPECT_EQ(written.contains("etapi_token_ref"), c.file_ref);
    if (c.file_ref) {
      EXPECT_EQ(written["etapi_token_ref"], "keyring:etapi-token");
    }
    // The record itself has 41 members, and etapi_token is written even when empty. The reference
    // is an extra member, present only when the token went to the store, which makes 42.
    EXPECT_EQ(written.size(), c.file_ref ? 42u : 41u);
    auto entries = backend->entries();
    auto entry = entries.find("etapi-token");
    EXPECT_EQ(entry == entries.end() ? std::nullopt : std::optional(entry->second), c.entry);
    EXPECT_EQ(s.etapi_token, c.token);  // the record itself is not changed
  }
}

TEST_F(SettingsFileTest, FileBytesAreWhatPythonWritesForTheSameObject) {
  Settings s = settings_default();
  // Covers what must be escaped (quote, backslash) and what must stay as it is: the slash and the
  // non-ASCII characters, including one outside the 16-bit range.
  s.font_family = "Plex \"Mono\" \\ / ü 日本 😀";
  s.header_logo_data_url = std::string("ctl \x01\x1f\x7f \b\f\n\r\t end");
  s.snippets = {{";d", "2024"}, {"x", ""}};
  s.terminal_letter_spacing = -1;
  s.etapi_token = "tok";
  ASSERT_TRUE(write_settings_file(testing::env_data_folder(), keyring, s));

  const std::string bytes = read_file(file());
  // Python parses the very file just written and prints it again, so this compares layout, key
  // order and escaping. It would not notice a wrong value, which is why the token members and the
  // negative number are looked for separately.
  EXPECT_EQ(bytes, testing::python_sorted_pretty(file()));
  EXPECT_TRUE(bytes.starts_with("{\n  \"accent_color\": \"\",\n"));
  EXPECT_TRUE(bytes.ends_with("\n}"));
  EXPECT_NE(bytes.find("\n  \"terminal_letter_spacing\": -1,\n"), std::string::npos);
  // The reference sits at its sorted place between etapi_token and font_family; adding it at the
  // end of the object would break the byte order that Python gives.
  EXPECT_NE(bytes.find("\"etapi_token\": \"\",\n  \"etapi_token_ref\": \"keyring:etapi-token\",\n"
                       "  \"font_family\""),
            std::string::npos);
  // Owner-only access matters because this file holds the token in clear whenever the store is
  // off.
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(mode_of(data_dir()), 0700u);
}

TEST_F(SettingsFileTest, WrittenRecordLoadsBackEqual) {
  Settings s = settings_default();
  s.etapi_enabled = true;
  s.etapi_token = "0123456789abcdef0123456789abcdef";
  // One runner fewer than the default list, so a load that filled the list up again would not
  // compare equal.
  s.runners.pop_back();
  s.snippets = {{"a", "b"}};
  // This is 2^32 - 1, which does not fit a signed 32-bit integer, so the number must survive both
  // writing and reading without passing through one.
  s.shell_tab_scrollback = 4294967295u;
  // The first pass brings the token back through the store, the second from the file in clear. The
  // flag stays false in both, since the token was restored either way.
  for (bool store_off : {false, true}) {
    SCOPED_TRACE(store_off);
    CredentialStore store(backend, short_deadline);
    if (store_off) testing::switch_off(store, *backend);
    ASSERT_TRUE(write_settings_file(testing::env_data_folder(), store, s));
    EXPECT_EQ(load_settings_state(testing::env_data_folder(), store, flags).settings, s);
    EXPECT_FALSE(flags.token_keyring_failed);
  }
}

TEST_F(SettingsFileTest, AnUncreatableFolderFailsBeforeTheStoreIsAsked) {
  write_file(appdata.path() / "torvane", "a file where the folder belongs");
  Settings s = settings_default();
  s.etapi_token = "tok";
  auto written = write_settings_file(testing::env_data_folder(), keyring, s);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "File exists (os error 17)");
  // The folder is made before the store is touched, so this failure leaves nothing to undo there.
  EXPECT_EQ(backend->calls(), 0);

  ::setenv("APPDATA", (appdata.path() / "torvane" / "below").c_str(), 1);
  // The data folder now lies below a regular file, so a parent in the path is no directory and the
  // error becomes 20 instead of 17.
  written = write_settings_file(testing::env_data_folder(), keyring, s);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "Not a directory (os error 20)");
}

// A failed file write must not leave the store holding a token (or lacking one) that neither
// the file nor memory knows.
TEST_F(SettingsFileTest, AFailedWritePutsTheStoreBack) {
  fs::create_directories(file());  // a folder where the file belongs
  // The two tokens take different paths through the store: "new" overwrites the entry and ""
  // deletes it. Both have to be undone, so "old" is expected after each.
  for (std::string token : {"new", ""}) {
    SCOPED_TRACE(token);
    backend->put("etapi-token", "old");
    Settings s = settings_default();
    s.etapi_token = token;
    auto written = write_settings_file(testing::env_data_folder(), keyring, s);
    ASSERT_FALSE(written);
    // The prefix marks a failure of the file write itself; a failure to make the folder, as in the
    // test above, comes without it.
    EXPECT_EQ(written.error().message, "write settings: Is a directory (os error 21)");
    EXPECT_EQ(backend->at("etapi-token"), "old");
  }
  // With no entry before, a token stored by the failed write is deleted again.
  keyring.remove("etapi-token");
  Settings s = settings_default();
  s.etapi_token = "new";
  EXPECT_FALSE(write_settings_file(testing::env_data_folder(), keyring, s));
  EXPECT_FALSE(backend->has("etapi-token"));
}

// Accepts a random (version 4) UUID written as 32 lowercase hex digits without hyphens: index 12
// holds the version digit 4 and index 16 the variant, one of 8, 9, a or b. The length is checked
// first, so both indexes are in range.
bool is_agent_token(const std::string& token) {
  if (token.size() != 32 || token[12] != '4') return false;
  if (std::string("89ab").find(token[16]) == std::string::npos) return false;
  return token.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(SettingsFileTest, SaveMakesATokenOnlyWhenEnabledAndBlank) {
  struct Case {
    bool enabled;
    std::string token;
    bool new_token;
  };
  // Blank includes Unicode spaces such as the no-break space and the ideographic space, not just
  // ASCII ones. A token with other characters is kept with its surrounding spaces, and while the
  // setting is off even a blank one is stored unchanged.
  const std::vector<Case> cases = {
      {true, "", true},
      {true, " \t\u00A0\u3000", true},
      {true, "  kept  ", false},
      {false, "", false},
      {false, "   ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    SettingsStore store(testing::env_data_folder(), settings_default());
    Settings incoming = settings_default();
    incoming.etapi_enabled = c.enabled;
    incoming.etapi_token = c.token;
    ASSERT_TRUE(save_settings(store, keyring, incoming));
    const std::string token = store.snapshot().etapi_token.text();
    if (c.new_token) {
      EXPECT_TRUE(is_agent_token(token)) << token;
      EXPECT_EQ(backend->at("etapi-token"), token);
    } else {
      EXPECT_EQ(token, c.token);
    }
    // A fresh load must give the same token as memory, so the new token has to be made before the
    // file and the store are written.
    EXPECT_EQ(load().etapi_token, token);
  }
}

TEST_F(SettingsFileTest, AFailedSaveKeepsTheRecordInMemory) {
  Settings before = settings_default();
  before.ui_scale = 125;
  SettingsStore store(testing::env_data_folder(), before);
  fs::create_directories(file());
  Settings incoming = settings_default();
  // Enabled with a blank token makes the save create a new token. The failed file write must then
  // drop it from the store as well as from memory.
  incoming.etapi_enabled = true;
  auto saved = save_settings(store, keyring, incoming);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, "write settings: Is a directory (os error 21)");
  EXPECT_EQ(store.snapshot(), before);
  EXPECT_FALSE(backend->has("etapi-token"));
}

// A token the store could not be asked for at start-up is not lost by saving: the reference
// goes back into the file, the entry stays, and no new token replaces it.
TEST_F(SettingsFileTest, AnUnrestoredTokenSurvivesSaves) {
  backend->put("etapi-token", "the real token");
  put_file(std::string(kFiveKeys) +
           R"(,"etapi_enabled":true,"etapi_token":"","etapi_token_ref":"keyring:etapi-token"})");
  ::setenv("TORVANE_NO_KEYRING", "", 1);
  // The whole load result goes into the store, not just its settings, because the unrestored
  // reference travels beside the record. With the record alone, the next save would treat the
  // token as simply blank.
  SettingsStore store(testing::env_data_folder(), load_settings_state(testing::env_data_folder(), keyring, flags));
  EXPECT_TRUE(flags.token_keyring_failed);
  ::unsetenv("TORVANE_NO_KEYRING");

  // The snapshot is enabled and has a blank token, which would normally get a new one on saving;
  // only the held reference prevents that.
  Settings incoming = store.snapshot();
  incoming.ui_scale = 150;
  ASSERT_TRUE(save_settings(store, keyring, incoming));
  EXPECT_EQ(store.snapshot().etapi_token, "");
  EXPECT_EQ(file_json()["etapi_token_ref"], "keyring:etapi-token");
  EXPECT_EQ(file_json()["ui_scale"], 150);
  EXPECT_EQ(backend->at("etapi-token"), "the real token");
  ASSERT_TRUE(save_settings(store, keyring, store.snapshot()));  // still held on the next save
  EXPECT_EQ(backend->at("etapi-token"), "the real token");

  // The store answers again at the next start.
  EXPECT_EQ(load().etapi_token, "the real token");

  // A token the user sets ends the hold; an empty one after that deletes as usual.
  incoming.etapi_token = "chosen";
  ASSERT_TRUE(save_settings(store, keyring, incoming));
  EXPECT_EQ(backend->at("etapi-token"), "chosen");
  // Switched off first, because a blank token with the setting still enabled would be replaced by
  // a new one instead of being deleted.
  incoming.etapi_enabled = false;
  incoming.etapi_token = "";
  ASSERT_TRUE(save_settings(store, keyring, incoming));
  EXPECT_FALSE(backend->has("etapi-token"));
  EXPECT_FALSE(file_json().contains("etapi_token_ref"));
}

TEST_F(SettingsFileTest, AnEntryTheStoreDoesNotHaveIsNotHeld) {
  put_file(std::string(kFiveKeys) +
           R"(,"etapi_enabled":true,"etapi_token":"","etapi_token_ref":"keyring:etapi-token"})");
  // The backend is empty but does answer, so the load raises the flag without handing back a
  // reference. The save is then free to make a new token, unlike in the test above.
  SettingsStore store(testing::env_data_folder(), load_settings_state(testing::env_data_folder(), keyring, flags));
  EXPECT_TRUE(flags.token_keyring_failed);
  ASSERT_TRUE(save_settings(store, keyring, store.snapshot()));
  EXPECT_TRUE(is_agent_token(store.snapshot().etapi_token.text()));
}

// No freed block holds the token on its ways through settings.json: loaded from the store or
// from the file, saved to the store or into the file, and skipped by the read of the other
// fields. A long token and a short one (which a string keeps inside itself, so it is seen in
// the heap blocks of the values, trees and texts that hold it).
TEST_F(SettingsFileTest, NoCopyOfTheTokenIsFreedUnwiped) {
  struct Case {
    const char* what;
    std::string members;  // of the file before (none: no file)
    bool store_off;
    std::function<void(CredentialStore&, const std::string& token)> act;
    // Kept apart from act because reading the token back, for example through file_json(), makes
    // ordinary copies that the watch would report.
    std::function<void(testing::FakeBackend&, const std::string& token)> check;  // after the watch
  };
  const auto load_token = [this](CredentialStore& store, const std::string& token) {
    // Compared inside EXPECT_TRUE so that a mismatch does not make the test framework print the
    // token into texts of its own.
    EXPECT_TRUE(load_settings_state(testing::env_data_folder(), store, flags).settings.etapi_token == token);
  };
  const auto write_token = [](CredentialStore& store, const std::string& token) {
    Settings s = settings_default();
    s.etapi_token = token;
    EXPECT_TRUE(write_settings_file(testing::env_data_folder(), store, s));
  };
  const auto in_file = [this](testing::FakeBackend&, const std::string& token) {
    EXPECT_EQ(file_json()["etapi_token"], token);
  };
  const std::string referred = R"("etapi_token":"","etapi_token_ref":"keyring:etapi-token")";
  const std::vector<Case> cases = {
      {"loaded from the store", referred, false, load_token, {}},
      {"loaded from the file", R"("etapi_token":"{token}")", false, load_token, {}},
      {"saved to the store", "", false, write_token,
       [](testing::FakeBackend& fake, const std::string& token) { EXPECT_EQ(fake.at("etapi-token"), token); }},
      {"saved into the file", "", true, write_token, in_file},
      {"left out by the read of the other fields", R"("etapi_token":"{token}","sign_reason":"R")", false,
       [](CredentialStore&, const std::string&) {
         // The sign_reason check proves that the file was really read; an empty token alone would
         // also fit a fall back to the defaults.
         const Settings read = load_settings_without_token(testing::env_data_folder());
         EXPECT_EQ(read.sign_reason, "R");
         EXPECT_TRUE(read.etapi_token.empty());
       },
       {}},
  };
  for (const std::string token : {"0123456789abcdef0123456789abcdef", "tok-Zq7x3"}) {
    for (const Case& c : cases) {
      // The label splits at 15 characters, the most libstdc++ keeps inside the string object: the
      // 32-character token needs a heap block of its own, the 9-character one does not.
      SCOPED_TRACE(std::string(c.what) + (token.size() > 15 ? ", long" : ", short"));
      // Removes the file of the previous case, which may hold a token, and gives the cases without
      // members a start with no file.
      fs::remove_all(data_dir());
      if (!c.members.empty()) {
        std::string members = c.members;
        // The case list is shared by both tokens, so the placeholder is replaced in a copy; 7 is
        // the length of "{token}".
        if (auto at = members.find("{token}"); at != std::string::npos) members.replace(at, 7, token);
        put_file(std::string(kFiveKeys) + "," + members + "}");
      }
      // Each case gets a fake backend of its own, handed back for the check. The first case puts
      // no entry in itself, so it relies on the helper having stored the token under this account
      // before act runs.
      auto fake = expect_no_freed_copy(token, "etapi-token", c.store_off,
                                       [&](CredentialStore& store) { c.act(store, token); });
      // Calling an empty std::function throws, and several cases have no check.
      if (c.check) c.check(*fake, token);
    }
  }
}

}  // namespace
}  // namespace torvane
