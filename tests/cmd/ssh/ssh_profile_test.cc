/*
 * Follows an SSH profile through its three forms: JSON text decoded into a record, the record
 * written out again, and the ssh_profiles.json file whose passwords live in the credential store.
 * The first group covers decoding, where a profile may be an object or a positional array, and the
 * second checks that passwords are wiped from a request. The file tests run on a temporary data
 * folder and a fake keyring, and compare the bytes on disk with the entries in the store after
 * each load or save. A store entry is tied to a profile by an account text made of user, host,
 * port and name, so most cases turn on when that account may be read, written or deleted.
 */
#include "cmd/ssh/ssh_profile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cmd/settings/python_oracle.h"
#include "platform/keyring/keyring_fake.h"
#include "support/freed_blocks.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/json_write.h"
#include "support/env_data_folder.h"

namespace torvane {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// The required members with the port left to the caller.
std::string required(const std::string& port) {
  // Returns members without the surrounding braces, so that a caller can append more before
  // closing the object. The port is pasted in as raw JSON, which lets the same helper make 22,
  // "22", 22.0 or null.
  return R"("name":"n","host":"h","user":"u","port":)" + port +
         R"(,"auth_type":"key","identity_file":"")";
}

// Two stages: the text must first be well-formed JSON, and only then is the tree decoded. Errors
// the tests look at come from the second stage.
json::Read<SshProfile> read_text(const std::string& text) {
  auto node = json::read_node(text);
  EXPECT_TRUE(node.has_value()) << text;
  return deserialize_ssh_profile(*node);
}

SshProfile make_profile(std::string name, std::string host, std::string user, std::uint16_t port,
                        std::string auth_type, std::string identity_file, std::string password) {
  SshProfile p;
  p.name = std::move(name);
  p.host = std::move(host);
  p.user = std::move(user);
  p.port = port;
  p.auth_type = std::move(auth_type);
  p.identity_file = std::move(identity_file);
  p.password = std::move(password);
  return p;
}

TEST(SshProfileRecordTest, ReaderErrors) {
  struct Case {
    std::string text;
    std::string error;  // empty: decodes
  };
  // A port of the wrong JSON type is an "invalid type", while an integer outside 0 to 65535 is an
  // "invalid value"; 22.0 is the wrong type although it is whole. Optional members may be missing
  // but not null, and unknown ones are ignored. The array form needs its first six elements and
  // takes up to 15, so five and sixteen both fail, with different messages.
  const std::vector<Case> cases = {
      {"{" + required("22") + "}", ""},
      {R"({"name":"n","host":"h","user":"u","auth_type":"key","identity_file":""})",
       "missing field `port`"},
      {R"({"name":"n","host":"h","user":"u","port":22,"auth_type":"password"})",
       "missing field `identity_file`"},
      {"{" + required("\"22\"") + "}", "invalid type: string \"22\", expected u16"},
      {"{" + required("22.0") + "}", "invalid type: floating point `22.0`, expected u16"},
      {"{" + required("-1") + "}", "invalid value: integer `-1`, expected u16"},
      {"{" + required("65536") + "}", "invalid value: integer `65536`, expected u16"},
      {"{" + required("65535") + "}", ""},
      {"{" + required("0") + "}", ""},
      {"{" + required("null") + "}", "invalid type: null, expected u16"},
      {"{" + required("22") + R"(,"cert_file":null})", "invalid type: null, expected a string"},
      {"{" + required("22") + R"(,"password_ref":"keyring:x","extra":[1]})", ""},
      // Members are visited in key order: "auth_type" before "port".
      {R"({"port":"x","auth_type":1})", "invalid type: integer `1`, expected a string"},
      {R"(["n","h","u",22,"key",""])", ""},
      {R"(["n","h","u",22,"key"])",
       "invalid length 5, expected struct SshProfile with 15 elements"},
      {R"(["n","h","u",22,"key","","","","","","","","","","pw",""])",
       "invalid length 16, expected fewer elements in array"},
      {"\"profile\"", "invalid type: string \"profile\", expected struct SshProfile"},
      {"null", "invalid type: null, expected struct SshProfile"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = read_text(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(read) << read.error().message;
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message, c.error);
      EXPECT_FALSE(read.error().position.has_value());
    }
  }
}

// The kind is decoded as the profile is read; the text goes back out byte for byte, a text of
// no known kind included.
TEST(SshProfileRecordTest, AuthTypeIsDecodedOnceAndWrittenAsItCame) {
  // Kinds are matched exactly, without trimming or folding case, so "key " and "AWS" are Unknown.
  // An unknown kind is still a readable profile, not an error.
  const struct {
    std::string text;
    SshAuth kind;
  } cases[] = {
      {"password", SshAuth::Password}, {"key", SshAuth::Key},         {"cert", SshAuth::Cert},
      {"aws", SshAuth::Aws},           {"gcloud", SshAuth::Gcloud},   {"AWS", SshAuth::Unknown},
      {"", SshAuth::Unknown},          {"key ", SshAuth::Unknown},
  };
  for (const auto& c : cases) {
    auto profile = read_text(R"({"name":"n","host":"h","user":"u","port":22,"auth_type":)" +
                             json::write_compact(json::Value(c.text)) + R"(,"identity_file":""})");
    ASSERT_TRUE(profile.has_value()) << c.text;
    EXPECT_EQ(profile->auth_type.kind(), c.kind) << c.text;
    EXPECT_EQ(ssh_profile_to_json(*profile)["auth_type"], c.text);
  }
}

TEST(SshProfileRecordTest, ArrayFormFillsTheOptionalFields) {
  auto six = read_text(R"(["n","h","u",2222,"cert","~/.ssh/id"])");
  ASSERT_TRUE(six);
  // Comparing the whole record shows that the nine elements left out of the array are the same as
  // fields never set.
  EXPECT_EQ(*six, make_profile("n", "h", "u", 2222, "cert", "~/.ssh/id", ""));

  // All 15 positions are filled, nearly all with values of their own, so a reader that was off by
  // one would put a neighbour's text in the field. "ap" stands at index 12 and the password at
  // index 14.
  auto all = read_text(R"(["n","h","u",1,"aws","","c","gp","gz","gi","ai","ar","ap","-v","pw"])");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->aws_profile, "ap");
  EXPECT_EQ(all->password, "pw");
}

TEST(SshProfileRecordTest, ListFailsAsAWhole) {
  // The first element is complete and the second has only a name. The good one is not returned on
  // its own: the result is the error of the bad one, naming the first required member it lacks.
  auto node = json::read_node(R"([{)" + required("22") + R"(},{"name":"x"}])").value();
  auto list = deserialize_ssh_profiles(node);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message, "missing field `host`");
  auto map = deserialize_ssh_profiles(json::read_node("{}").value());
  ASSERT_FALSE(map);
  EXPECT_EQ(map.error().message, "invalid type: map, expected a sequence");
}

TEST(SshProfileRecordTest, ReplyFormAndAccount) {
  SshProfile p = make_profile("prod/db", "10.0.0.1", "root", 2200, "password", "", "pw");
  // The name goes in last and unescaped, so its own slash simply follows the separating one.
  // Changing the user, host, port or name therefore gives a different account.
  EXPECT_EQ(ssh_credential_account(p), "ssh:root@10.0.0.1:2200/prod/db");
  // Members come in a fixed order, not sorted as in the saved file, and the password is in clear
  // with no password_ref. Empty fields are written too.
  EXPECT_EQ(ssh_profile_to_json(p).dump(),
            R"({"name":"prod/db","host":"10.0.0.1","user":"root","port":2200,)"
            R"("auth_type":"password","identity_file":"","cert_file":"","gcloud_project":"",)"
            R"("gcloud_zone":"","gcloud_instance":"","aws_instance_id":"","aws_region":"",)"
            R"("aws_profile":"","ssh_flags":"","password":"pw"})");
  auto back = deserialize_ssh_profile(json::read_node(ssh_profile_to_json(p).dump()).value());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);
}

// With host, user and port fixed, the account is "ssh:u@h:22/" plus the name. Two profiles made
// with the same name therefore share one store entry.
SshProfile profile(std::string name, std::string password) {
  return make_profile(std::move(name), "h", "u", 22, "password", "", std::move(password));
}

TEST(SshProfileSecrets, TheListTextIsTheReplyFormsBytes) {
  const std::vector<SshProfile> profiles = {profile("a", "p\"w ü"), profile("b", "")};
  // Builds the same list through a JSON tree as the reference for the text function. The quote and
  // the ü in the first password make both ways prove the same escaping.
  json::OrderedValue reply_form = json::OrderedValue::array();
  for (const SshProfile& p : profiles) reply_form.push_back(ssh_profile_to_json(p));
  EXPECT_EQ(ssh_profiles_json_text(profiles), json::write_compact(reply_form));
  EXPECT_EQ(ssh_profiles_json_text({}), "[]");
}

// A request's node keeps no password once the profiles are read, in either form; the other
// members stay as they were.
TEST(SshProfileSecrets, ARequestsPasswordsAreWipedOnceRead) {
  const std::string text =
      R"([{"name":"a","host":"h","user":"u","port":22,"auth_type":"password","identity_file":"",)"
      R"("password":"first secret"},)"
      R"(["b","h","u",22,"password","","","","","","","","","","second secret"]])";
  const json::Node node = json::read_node(text).value();
  auto read = take_ssh_profiles(node);
  ASSERT_TRUE(read) << read.error().message;
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0].password, "first secret");
  EXPECT_EQ((*read)[1].password, "second secret");
  // An empty string would pass this as well, so the size is checked separately below: wiping must
  // overwrite the 12 bytes of "first secret" in place, not just clear the string.
  auto zeroed = [](std::string_view bytes) { return bytes.find_first_not_of('\0') == std::string_view::npos; };
  const json::Member& first = node.items[0].members.back();
  ASSERT_EQ(first.key, "password");
  EXPECT_EQ(first.value.string.size(), 12u);
  EXPECT_TRUE(zeroed(first.value.string));
  EXPECT_TRUE(zeroed(node.items[1].items[14].string));
  EXPECT_EQ(node.items[1].items[0].string, "b");
}

// Nor do the copies the reader makes of a request's tree leave a freed block holding a password,
// long or short, in either form.
TEST(SshProfileSecrets, ReadingARequestFreesNoCopyOfAPassword) {
  // One password is too long for a string to keep inside itself and one is short enough, because
  // the two leave their copies in different places.
  for (const std::string password : {"correct-horse-battery-staple-0123456789", "pw-Zq7x3"}) {
    SCOPED_TRACE(password.size());
    const json::Node node =
        json::read_node(R"([{"name":"a","host":"h","user":"u","port":22,"auth_type":"password","identity_file":"",)"
                        R"("password":")" + password + R"("},["b","h","u",22,"password","","","","","","","","","",")" +
                        password + R"("]])")
            .value();
    // Started only after the request's tree is built, so the pieces joined to make its text are
    // not counted. The inner block ends the life of the profiles before found() is asked, so their
    // memory is covered as well.
    testing::FreedBlocksWatch watch(password);
    {
      auto read = take_ssh_profiles(node);
      ASSERT_TRUE(read);
      // Compared as a bool so that a mismatch does not make the test framework print the password
      // into strings of its own.
      EXPECT_TRUE((*read)[1].password == password);
    }
    EXPECT_EQ(watch.found(), 0u);
  }
}

class SshProfileFileTest : public testing::KeyringTest {
 protected:
  fs::path file() const { return data_dir() / "ssh_profiles.json"; }
  void put_file(const std::string& bytes) {
    // A test may write the file before anything has been saved, when the folder need not exist
    // yet.
    fs::create_directories(data_dir());
    write_file(file(), bytes);
  }
  json::Value file_json() const { return json::read_value(read_file(file())).value(); }

  // Saves through a store loaded from the current file, as the running program does.
  Result<void> save(std::vector<SshProfile> profiles) {
    // Loading afresh on every call gives the store the list now on disk as its starting point, so
    // entries of profiles that have since been dropped can be found and deleted.
    SshProfileStore store(testing::env_data_folder(), load_ssh_profiles(testing::env_data_folder(), keyring));
    return save_ssh_profiles(store, keyring, std::move(profiles));
  }
};

TEST_F(SshProfileFileTest, UnusableFilesGiveAnEmptyList) {
  const std::string good = "{" + required("22") + "}";
  // In turn: no text, an object instead of a list, one bad element after a good one, text after
  // the list, a byte that is not UTF-8, and a byte order mark. One fault costs the whole list, and
  // the bytes are compared afterwards because loading must leave the file as it was.
  const std::vector<std::string> files = {
      "", "{" + required("22") + "}", "[" + good + ",{\"name\":1}]", "[" + good + "] x",
      "[" + good + ",\"\xFF\"]", "\xEF\xBB\xBF[" + good + "]",
  };
  for (const std::string& bytes : files) {
    SCOPED_TRACE(bytes);
    put_file(bytes);
    EXPECT_TRUE(load_ssh_profiles(testing::env_data_folder(), keyring).profiles.empty());
    EXPECT_EQ(read_file(file()), bytes);
  }
  fs::remove(file());
  EXPECT_TRUE(load_ssh_profiles(testing::env_data_folder(), keyring).profiles.empty());
  fs::create_directories(file());
  EXPECT_TRUE(load_ssh_profiles(testing::env_data_folder(), keyring).profiles.empty());
}

TEST_F(SshProfileFileTest, LoadRestoresEachPasswordFromItsOwnAccount) {
  backend->put("ssh:u@h:22/a", "secret-a");
  backend->put("etapi-token", "agent token");
  // A reference is followed only if it names the profile's own account, so "b" does not receive
  // the agent token. Where there is a reference, the password member is not used: "d" has "x" in
  // the file but ends up empty, since its account has no entry. Without a reference the text in
  // the file counts, as for "c" and the array element.
  put_file(R"([)"
           R"({"name":"a","host":"h","user":"u","port":22,"auth_type":"password","identity_file":"","password":"","password_ref":"keyring:ssh:u@h:22/a"},)"
           R"({"name":"b","host":"h","user":"u","port":22,"auth_type":"password","identity_file":"","password":"","password_ref":"keyring:etapi-token"},)"
           R"({"name":"c","host":"h","user":"u","port":22,"auth_type":"password","identity_file":"","password":"in clear"},)"
           R"({"name":"d","host":"h","user":"u","port":22,"auth_type":"password","identity_file":"","password":"x","password_ref":"keyring:ssh:u@h:22/d"},)"
           R"(["e","h","u",22,"key","","","","","","","","","","array pw"])"
           R"(])");
  LoadedSshProfiles loaded = load_ssh_profiles(testing::env_data_folder(), keyring);
  ASSERT_EQ(loaded.profiles.size(), 5u);
  EXPECT_EQ(loaded.profiles[0].password, "secret-a");
  EXPECT_EQ(loaded.profiles[1].password, "");  // someone else's secret is not pulled in
  EXPECT_EQ(loaded.profiles[2].password, "in clear");
  EXPECT_EQ(loaded.profiles[3].password, "");  // no entry
  EXPECT_EQ(loaded.profiles[4].password, "array pw");
  // A missing entry, as for "d", is an answer from the store and does not count as unrestored.
  EXPECT_TRUE(loaded.unrestored_accounts.empty());
}

TEST_F(SshProfileFileTest, SavedFileHasReferencesAndPythonsLayout) {
  std::vector<SshProfile> profiles = {profile("ü 日本", "pw1"), profile("b", "")};
  profiles[1].ssh_flags = "-o \"A=B\" \\ \t";
  ASSERT_TRUE(save(profiles));

  const std::string bytes = read_file(file());
  // The expected bytes come from Python's own sorted and indented output of the same file. Keys
  // are in alphabetical order, the indent is two spaces and no line break ends the file.
  EXPECT_EQ(bytes, testing::python_sorted_pretty(file()));
  EXPECT_TRUE(bytes.starts_with("[\n  {\n    \"auth_type\": \"password\",\n"));
  EXPECT_TRUE(bytes.ends_with("\n  }\n]"));
  json::Value written = file_json();
  EXPECT_EQ(written[0]["password"], "");
  EXPECT_EQ(written[0]["password_ref"], "keyring:ssh:u@h:22/ü 日本");
  EXPECT_EQ(written[0]["port"], 22);
  EXPECT_EQ(written[1]["password"], "");
  // An empty password gets neither a reference nor a store entry.
  EXPECT_FALSE(written[1].contains("password_ref"));
  EXPECT_EQ(backend->entries(), (std::map<std::string, std::string>{{"ssh:u@h:22/ü 日本", "pw1"}}));
  struct stat status {};
  ASSERT_EQ(::stat(file().c_str(), &status), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  EXPECT_EQ(load_ssh_profiles(testing::env_data_folder(), keyring).profiles, profiles);
}

// No freed block holds a password on its ways through ssh_profiles.json: loaded from the store
// or from the file (both forms), saved to the store or into the file over an old file that
// holds it. A long password and a short one (which a string keeps inside itself, so it is seen
// in the heap blocks of the values, trees and texts that hold it).
TEST_F(SshProfileFileTest, NoCopyOfAPasswordIsFreedUnwiped) {
  const auto element = [](const std::string& password_members) {
    return R"({"name":"a","host":"h","user":"u","port":22,"auth_type":"password","identity_file":"",)" +
           password_members + "}";
  };
  struct Case {
    const char* what;
    std::string file;  // before, "{pw}" standing for the password
    bool store_off;
    std::function<void(CredentialStore&, const std::string& password)> act;
  };
  // Uses the store it is handed, not the fixture's keyring, because that one may be switched off
  // for the case.
  const auto load = [](CredentialStore& store, const std::string& password) {
    LoadedSshProfiles loaded = load_ssh_profiles(testing::env_data_folder(), store);
    ASSERT_EQ(loaded.profiles.size(), 1u);
    EXPECT_TRUE(loaded.profiles[0].password == password);
  };
  const auto save = [](CredentialStore& store, const std::string& password) {
    EXPECT_TRUE(write_ssh_profiles_file(testing::env_data_folder(), store, {profile("a", password)}, {}));
  };
  const std::string in_clear = "[" + element(R"("password":"{pw}")") + "]";
  const std::vector<Case> cases = {
      {"loaded from the store", "[" + element(R"("password":"","password_ref":"keyring:ssh:u@h:22/a")") + "]", false, load},
      {"loaded from the file", in_clear, false, load},
      {"loaded from the array form", R"([["a","h","u",22,"password","","","","","","","","","","{pw}"]])", false, load},
      {"saved to the store", in_clear, false, save},
      {"saved into the file", in_clear, true, save},
  };
  for (const std::string password : {"correct-horse-battery-staple-0123456789", "pw-Zq7x3"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (password.size() > 15 ? ", long" : ", short"));
      std::string file_text = c.file;
      // The row that loads from the store has no placeholder, so its text stays as it is and the
      // password can come only from the store. The 4 is the length of "{pw}".
      if (auto at = file_text.find("{pw}"); at != std::string::npos) file_text.replace(at, 4, password);
      put_file(file_text);
      expect_no_freed_copy(password, "ssh:u@h:22/a", c.store_off,
                           [&](CredentialStore& store) { c.act(store, password); });
      if (c.store_off) {
        // Confirms that the switched-off store really led to the password being written to the
        // file; otherwise the case would have watched the wrong path.
        EXPECT_EQ(file_json()[0]["password"], password);
      }
    }
  }
}

TEST_F(SshProfileFileTest, WithoutTheStorePasswordsStayInTheFile) {
  testing::ScopedEnv no_keyring("TORVANE_NO_KEYRING", "1");
  const std::vector<SshProfile> profiles = {profile("a", "pw")};
  ASSERT_TRUE(save(profiles));
  EXPECT_EQ(file_json()[0]["password"], "pw");
  EXPECT_FALSE(file_json()[0].contains("password_ref"));
  EXPECT_EQ(load_ssh_profiles(testing::env_data_folder(), keyring).profiles, profiles);

  // Once the store answers, the next save moves the password into it.
  no_keyring.set(std::nullopt);
  ASSERT_TRUE(save(load_ssh_profiles(testing::env_data_folder(), keyring).profiles));
  EXPECT_EQ(file_json()[0]["password"], "");
  EXPECT_EQ(backend->at("ssh:u@h:22/a"), "pw");
}

TEST_F(SshProfileFileTest, SavesDeleteEntriesNoProfileUsesAnyMore) {
  ASSERT_TRUE(save({profile("old-name", "pw"), profile("other", "o")}));
  // The name is part of the account, so a rename writes a new entry and deletes the one under the
  // old name. The entry of "other" is left in place.
  ASSERT_TRUE(save({profile("new-name", "pw"), profile("other", "o")}));
  EXPECT_EQ(backend->entries(), (std::map<std::string, std::string>{
                                    {"ssh:u@h:22/new-name", "pw"}, {"ssh:u@h:22/other", "o"}}));

  // Two profiles with one account share the entry: the later password wins, an empty one
  // deletes it.
  ASSERT_TRUE(save({profile("same", "first"), profile("same", "second")}));
  EXPECT_EQ(backend->at("ssh:u@h:22/same"), "second");
  EXPECT_EQ(file_json()[0]["password_ref"], "keyring:ssh:u@h:22/same");
  ASSERT_TRUE(save({profile("same", "first"), profile("same", "")}));
  EXPECT_FALSE(backend->has("ssh:u@h:22/same"));

  ASSERT_TRUE(save({profile("kept", "k")}));
  backend->put("etapi-token", "agent token");
  // Saving an empty list removes the entry of "kept" but not the agent token, which belongs to no
  // profile that was ever in the list.
  ASSERT_TRUE(save({}));
  EXPECT_EQ(read_file(file()), "[]");
  EXPECT_EQ(backend->entries(),
            (std::map<std::string, std::string>{{"etapi-token", "agent token"}}));
}

TEST_F(SshProfileFileTest, OnlyAnElementsOwnReferenceIsCleanedUp) {
  backend->put("etapi-token", "agent token");
  // The profile's own account would be "ssh:u@h:22/x", yet its reference names another entry.
  // Dropping the profile must not delete what a hand-edited file happens to point at.
  put_file(R"([{"name":"x","host":"h","user":"u","port":22,"auth_type":"key","identity_file":"",)"
           R"("password":"","password_ref":"keyring:etapi-token"}])");
  ASSERT_TRUE(save({}));
  EXPECT_TRUE(backend->has("etapi-token"));
}

TEST_F(SshProfileFileTest, AFailedWriteChangesNeitherTheListNorTheStore) {
  ASSERT_TRUE(save({profile("a", "old"), profile("gone", "g")}));
  SshProfileStore store(testing::env_data_folder(), load_ssh_profiles(testing::env_data_folder(), keyring));
  // Both copies are taken before the file is replaced by a folder. After the failed save "a" must
  // still have "old", "gone" must still have its entry and "b" must have none, so no change to the
  // store may outlast a failed write.
  const auto before = store.snapshot();
  const auto entries = backend->entries();
  fs::remove(file());
  fs::create_directories(file());  // a folder where the file belongs
  auto saved = save_ssh_profiles(store, keyring, {profile("a", "new"), profile("b", "pw")});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, "write ssh profiles: Is a directory (os error 21)");
  EXPECT_EQ(store.snapshot(), before);
  EXPECT_EQ(backend->entries(), entries);
}

TEST_F(SshProfileFileTest, AnUncreatableFolderIsTheSystemsTextAlone) {
  // A plain file occupies the folder's name, so creating the folder fails before the profile file
  // is reached. The message therefore lacks the "write ssh profiles:" lead, and the zero calls
  // show that the folder is made before the store is asked for anything.
  write_file(appdata.path() / "torvane", "a file where the folder belongs");
  auto written = write_ssh_profiles_file(testing::env_data_folder(), keyring, {profile("a", "pw")}, {});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "File exists (os error 17)");
  EXPECT_EQ(backend->calls(), 0);
}

// A password the store could not be asked for at start-up survives saving the profile
// unchanged: its reference is written again and its entry is not deleted.
TEST_F(SshProfileFileTest, AnUnrestoredPasswordSurvivesSaves) {
  ASSERT_TRUE(save({profile("a", "real"), profile("b", "other")}));
  // A second store over the same backend. Switched off, it cannot give the passwords back,
  // although their entries are still there for the working keyring.
  CredentialStore switched_off(backend, short_deadline);
  testing::switch_off(switched_off, *backend);
  SshProfileStore store(testing::env_data_folder(), load_ssh_profiles(testing::env_data_folder(), switched_off));
  auto profiles = store.snapshot();
  ASSERT_EQ(profiles.size(), 2u);
  // Empty here means not known, which a later save has to tell apart from a password the user has
  // cleared.
  EXPECT_EQ(profiles[0].password, "");

  profiles[0].ssh_flags = "-v";
  // Saved through the working keyring with both passwords still empty. Without the hold each would
  // look cleared, and the entries "real" and "other" would be deleted.
  ASSERT_TRUE(save_ssh_profiles(store, keyring, profiles));
  EXPECT_EQ(file_json()[0]["password_ref"], "keyring:ssh:u@h:22/a");
  EXPECT_EQ(file_json()[1]["password_ref"], "keyring:ssh:u@h:22/b");
  EXPECT_EQ(backend->entries(), (std::map<std::string, std::string>{
                                    {"ssh:u@h:22/a", "real"}, {"ssh:u@h:22/b", "other"}}));
  EXPECT_EQ(load_ssh_profiles(testing::env_data_folder(), keyring).profiles[0].password, "real");

  // A profile removed from the list takes its entry with it, held or not.
  profiles.pop_back();
  ASSERT_TRUE(save_ssh_profiles(store, keyring, profiles));
  EXPECT_FALSE(backend->has("ssh:u@h:22/b"));

  // A new password ends the hold.
  profiles[0].password = "changed";
  // Once a password has been stored for the account, an empty one means cleared again, so the save
  // after this deletes the entry.
  ASSERT_TRUE(save_ssh_profiles(store, keyring, profiles));
  profiles[0].password = "";
  ASSERT_TRUE(save_ssh_profiles(store, keyring, profiles));
  EXPECT_FALSE(backend->has("ssh:u@h:22/a"));
}

}  // namespace
}  // namespace torvane
