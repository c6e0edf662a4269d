/*
 * Runs host key checks against known_hosts lists laid down in a temporary home, and compares both
 * the verdict and the bytes left on disk. Keys are generated for each test, turned into list lines
 * by text_of and hashed, and written out before a handler is asked about the server's key. Because
 * the file is compared after the check, a host learned by mistake fails a test just as a wrong
 * verdict does. The tests on syncing and failing disks also switch on I/O hooks just before the
 * check, and collect or disarm them right after it.
 */
#include "cmd/ssh/known_hosts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cmd/ssh/ssh_keys.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/base64.h"
#include "util/hash.h"
#include "util/io_faults.h"

namespace torvane {
namespace {

using testing::read_file;
using testing::write_file;

// The returned pointer takes ownership of the key. A failed generation is only recorded, since
// gtest's ASSERT macros cannot be used in a function that returns a value, and the pointer then
// holds null.
SshKeyPtr generate(ssh_keytypes_e type) {
  ssh_key key = nullptr;
  // The size matters for ECDSA, where 256 selects the P-256 curve. Ed25519 keys have one fixed
  // size, so 0 is passed for them.
  const int bits = type == SSH_KEYTYPE_ECDSA_P256 ? 256 : 0;
  EXPECT_EQ(ssh_pki_generate(type, bits, &key), SSH_OK);
  return SshKeyPtr(key);
}

// "type base64" as a known_hosts line writes it.
std::string text_of(ssh_key key) {
  char* base64 = nullptr;
  EXPECT_EQ(ssh_pki_export_pubkey_base64(key, &base64), SSH_OK);
  // The text is copied into the string here because libssh's buffer is released on the next line,
  // with libssh's own function as it was allocated there.
  std::string out = std::string(ssh_key_type_to_char(ssh_key_type(key))) + " " + base64;
  ssh_string_free_char(base64);
  return out;
}

// Builds a hashed host field: the salt keys an HMAC-SHA1 over the name, and both are written in
// base64. The name must be given in the exact form a lookup uses, so "h" for port 22 but
// "[h]:2200" for port 2200, because a hash cannot be matched piece by piece or without regard to
// case.
std::string hashed(const std::string& name, const std::string& salt) {
  const Sha1Digest mac = hmac_sha1(salt, name);
  return "|1|" + base64_encode(salt) + "|" +
         base64_encode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

// Gives each test its own home, its own pair of lists and fresh keys, so no line or key carries
// over from one test to another. Neither list exists until a test writes it or a check learns a
// host.
class KnownHostsTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return home.path() / ".ssh" / "known_hosts"; }
  // Replaces the whole list, which lets a table test lay down one case after another without lines
  // of the previous case staying behind.
  void put(const std::string& text) {
    std::filesystem::create_directories(file().parent_path());
    write_file(file(), text);
  }

  // Never the machine's own: each test has a system-wide list of its own.
  std::filesystem::path system_file() const { return home.path() / "ssh_known_hosts"; }
  // A connection's view with the user's list below the test's home.
  SshClientHandler handler(std::string host, std::uint16_t port) const {
    // The host is passed as the test spells it, without brackets or lower-casing, so turning it
    // into a list name is left to the code under test.
    return {std::move(host), port, known_hosts_path(home_folder), system_file()};
  }

  // Must stay above home_folder, whose initializer reads this path; members are initialized in the
  // order they are declared.
  testing::TempDir home;
  const HomeFolder home_folder{HomeFolder::Found{.user_profile = home.path()}};
  // The key the server presents in the checks. The next one shares its type and plays the changed
  // key, while the third differs in type as well, since a lone entry of another type must also
  // refuse.
  SshKeyPtr server = generate(SSH_KEYTYPE_ED25519);
  SshKeyPtr other_same_type = generate(SSH_KEYTYPE_ED25519);
  SshKeyPtr other_type = generate(SSH_KEYTYPE_ECDSA_P256);
};

// The lines as OpenSSH reads them: fields at runs of blanks and tabs, names in any case, the two
// markers; a host that any line names is never learned over.
TEST_F(KnownHostsTest, LookupTable) {
  const std::string key = text_of(server.get());
  const std::string changed = text_of(other_same_type.get());
  const std::string ecdsa = text_of(other_type.get());
  // The bare base64, without the type in front, lets the cases below put tabs or several blanks
  // between type and key, or name a wrong type.
  const std::string base64 = key.substr(key.find(' ') + 1);
  const std::string changed_base64 = changed.substr(changed.find(' ') + 1);
  // The two flags give three outcomes: accepted without an append means a list already vouches for
  // the key, accepted with an append means a new host was learned, and a refusal goes with an
  // unchanged file.
  struct Case {
    const char* what;
    std::string host;
    std::uint16_t port;
    std::string file;
    bool accepted;
    bool appended;  // the host was learned
  };
  // For host h on port 2222 the name looked up is "[h]:2222", and a line for it decides. Without
  // one, the bare "h" is consulted: the same key accepts and adds nothing, a revocation refuses,
  // but a different key is ignored and the host is learned. The order of lines does not matter for
  // a changed key: before or after the right one, it refuses. An entry of another type beside the
  // right key does no harm, yet alone it refuses, because the host is then already named.
  const std::vector<Case> cases = {
      {"listed", "h", 22, "h " + key + "\n", true, false},
      {"listed with a comment", "h", 22, "h " + key + " me@box\n", true, false},
      {"listed with CRLF", "h", 22, "h " + key + "\r\n", true, false},
      {"several names", "h", 22, "a,h,b " + key + "\n", true, false},
      {"bracketed port", "h", 2222, "[h]:2222 " + key + "\n", true, false},
      {"a bare name with another key does not stand for another port", "h", 2222, "h " + changed + "\n", true, true},
      {"a bare name with the key lets another port in", "h", 2222, "h " + key + "\n", true, false},
      {"a bare name revoking the key keeps another port out", "h", 2222, "@revoked h " + key + "\n", false, false},
      {"the port's own line comes first", "h", 2222, "h " + key + "\n[h]:2222 " + changed + "\n", false, false},
      {"hashed bare name", "h", 22, hashed("h", "saltsaltsaltsaltsalt") + " " + key + "\n", true, false},
      {"hashed bracketed name", "h", 2200, hashed("[h]:2200", "0123456789abcdefghij") + " " + key + "\n", true, false},
      {"changed key", "h", 22, "h " + changed + "\n", false, false},
      {"changed key listed after the right one", "h", 22, "h " + key + "\nh " + changed + "\n", false, false},
      {"changed key listed before the right one", "h", 22, "h " + changed + "\nh " + key + "\n", false, false},
      {"only another type", "h", 22, "h " + ecdsa + "\n", false, false},
      {"another type and the right key", "h", 22, "h " + ecdsa + "\nh " + key + "\n", true, false},
      // Fields, as OpenSSH splits them.
      {"tabs between the fields", "h", 22, "h\tssh-ed25519\t" + base64 + "\n", true, false},
      {"tabs, another key", "h", 2222, "[h]:2222\tssh-ed25519\t" + changed_base64 + "\n", false, false},
      {"two blanks, another key", "h", 22, "h  ssh-ed25519   " + changed_base64 + "\n", false, false},
      {"a leading blank, another key", "h", 22, " h " + changed + "\n", false, false},
      {"leading blanks and a tab", "h", 22, " \t h " + key + "\n", true, false},
      {"an indented comment", "h", 22, "  # h " + changed + "\n", true, true},
      // Names without regard to case; a hashed name is that of the lower-case name.
      {"the file in upper case, another key", "localhost", 45201, "[LOCALHOST]:45201 " + changed + "\n", false, false},
      {"the profile in upper case", "LocalHost", 22, "localhost " + key + "\n", true, false},
      {"the profile in upper case, hashed", "H", 22, hashed("h", "saltsaltsaltsaltsalt") + " " + key + "\n", true, false},
      {"the profile in upper case is learned in lower case", "NEW.Example", 22, "", true, true},
      // Host patterns as OpenSSH matches them.
      {"a wildcard lists every host", "h", 22, "* " + changed + "\n", false, false},
      {"a domain pattern", "a.example", 22, "*.example " + changed + "\n", false, false},
      {"a domain pattern in another case", "a.EXAMPLE", 22, "*.Example " + changed + "\n", false, false},
      {"a domain pattern with the right key", "a.example", 22, "*.example " + key + "\n", true, false},
      {"a domain pattern for other hosts", "a.example.org", 22, "*.example " + changed + "\n", true, true},
      {"? is one character", "h1", 22, "h? " + changed + "\n", false, false},
      {"? is exactly one character", "h12", 22, "h? " + changed + "\n", true, true},
      {"a pattern over the bracketed port", "h", 2222, "[h]:22?? " + changed + "\n", false, false},
      {"a negation rules the line out", "h", 22, "*,!h " + changed + "\n", true, true},
      {"a negation in another case", "h", 22, "*,!H " + changed + "\n", true, true},
      {"a negation of another host", "h", 22, "*,!g " + changed + "\n", false, false},
      {"a negated pattern", "hx", 22, "h*,!hx* " + changed + "\n", true, true},
      // The markers, followed by any blanks.
      {"a certificate authority names the host", "h", 22, "@cert-authority h " + changed + "\n", false, false},
      {"a certificate authority's key is no plain key", "h", 22, "@cert-authority h " + key + "\n", false, false},
      {"a certificate authority for other hosts", "h", 22, "@cert-authority g " + changed + "\n", true, true},
      {"revoked for this host", "h", 22, "@revoked h " + key + "\nh " + key + "\n", false, false},
      {"revoked with tabs", "h", 2222, "@revoked\t[h]:2222\tssh-ed25519\t" + base64 + "\n[h]:2222 " + key + "\n", false, false},
      {"revoked with two blanks", "h", 22, "@revoked  h " + key + "\nh " + key + "\n", false, false},
      {"revoked for every host", "new", 22, "@revoked * " + key + "\n", false, false},
      {"revoked for another host only", "h", 22, "@revoked g " + key + "\nh " + key + "\n", true, false},
      {"revoked for another host, this one new", "h", 22, "@revoked other.example " + changed + "\n", true, true},
      {"another key revoked", "h", 22, "@revoked h " + changed + "\nh " + key + "\n", true, false},
      {"another key revoked, the host new", "h", 22, "@revoked h " + changed + "\n", true, true},
      {"an unknown marker names the host", "h", 22, "@other h " + key + "\n", false, false},
      {"an unknown marker for other hosts", "h", 22, "@other g " + changed + "\n", true, true},
      // Lines that do not parse are skipped, and still name their host.
      {"comments and empty lines", "h", 22, "# h " + changed + "\n\n \t\nh " + key + "\n", true, false},
      {"a damaged line for another host", "h", 22, "g ssh-ed25519 !!!\nh " + key + "\n", true, false},
      {"a damaged line for this host", "h", 22, "h ssh-ed25519 AAAA\n", false, false},
      {"a damaged line beside the right key", "h", 22, "h ssh-ed25519 AAAA\nh " + key + "\n", true, false},
      {"a key of another type than its line names", "h", 22, "h ssh-rsa " + base64 + "\n", false, false},
      {"a host field alone", "h", 22, "h\n", false, false},
      {"a revoked line that does not parse", "h", 22, "@revoked h ssh-ed25519\n", false, false},
      {"invalid UTF-8 anywhere", "h", 22, "g ssh-ed25519 \xFF\nh " + key + "\n", false, false},
  };
  for (const Case& c : cases) {
    // Puts the case's description into each failure message, as the expectations in the loop are
    // shared by the whole table.
    SCOPED_TRACE(c.what);
    put(c.file);
    const HostKeyVerdict verdict = handler(c.host, c.port).check_server_key(server.get());
    EXPECT_EQ(verdict.accepted, c.accepted);
    // Expected to be empty for refusals too: the field reports a failed write, not the reason for
    // refusing a key.
    EXPECT_EQ(verdict.not_remembered, "");
    const std::string after = read_file(file());
    if (c.appended) {
      // The old content must survive as a prefix. With an empty file and "NEW.Example" on port 22,
      // the result is the single line "new.example", a blank and the key.
      EXPECT_EQ(after, c.file + known_hosts_name(c.host, c.port) + " " + key + "\n");
    } else {
      // A byte comparison, so CRLF endings, tabs and damaged lines must also come through
      // untouched.
      EXPECT_EQ(after, c.file);
    }
  }
  // The expected lines above are built with known_hosts_name itself, so a mistake in it could
  // cancel out; these literals pin its result independently.
  EXPECT_EQ(known_hosts_name("NEW.Example", 22), "new.example");
  EXPECT_EQ(known_hosts_name("LocalHost", 2222), "[localhost]:2222");
}

// The system-wide list is read beside the user's, never written: a key either names refuses
// another, and a host it lists is not learned into the user's file.
TEST_F(KnownHostsTest, TheSystemListCountsAsTheUsersDoes) {
  const std::string key = text_of(server.get());
  const std::string changed = text_of(other_same_type.get());
  struct Case {
    const char* what;
    // A missing file and an empty one are different states here, which is why the texts are
    // optional rather than empty strings.
    std::optional<std::string> user;    // none: no file
    std::optional<std::string> system;  // none: no file
    bool accepted;
    std::optional<std::string> user_after;  // none: still no file
  };
  // When the lists disagree about h, the refusal holds whichever of them has the right key. When
  // the system's list names only g, h counts as new and its line goes into a user file created for
  // it.
  const std::vector<Case> cases = {
      {"listed by the system", std::nullopt, "h " + key + "\n", true, std::nullopt},
      {"another key in the system's list", std::nullopt, "h " + changed + "\n", false, std::nullopt},
      {"the user's key, another in the system's", "h " + key + "\n", "h " + changed + "\n", false, "h " + key + "\n"},
      {"the system's key, another in the user's", "h " + changed + "\n", "h " + key + "\n", false, "h " + changed + "\n"},
      {"revoked by the system", "h " + key + "\n", "@revoked\th " + key + "\n", false, "h " + key + "\n"},
      {"a system line in tabs and capitals", std::nullopt, "\tH\t" + changed + "\n", false, std::nullopt},
      {"the system lists other hosts", std::nullopt, "g " + changed + "\n", true, "h " + key + "\n"},
      {"no system list", std::nullopt, std::nullopt, true, "h " + key + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The folder goes as well as the file, since a case may have learned a host and left both
    // behind; the cases without a user list need them truly absent.
    std::filesystem::remove_all(file().parent_path());
    std::filesystem::remove(system_file());
    if (c.user) put(*c.user);
    if (c.system) write_file(system_file(), *c.system);
    const std::string system_before = c.system ? read_file(system_file()) : "";
    EXPECT_EQ((handler("h", 22).check_server_key(server.get()).accepted), c.accepted);
    if (c.user_after) {
      EXPECT_EQ(read_file(file()), *c.user_after);
    } else {
      EXPECT_FALSE(std::filesystem::exists(file()));
    }
    if (c.system) {
      EXPECT_EQ(read_file(system_file()), system_before);
    }
  }
  // A system list that cannot be read refuses, as the user's does.
  std::filesystem::remove_all(file().parent_path());
  // A folder in the list's place exists but cannot be read as a file. That differs from the absent
  // list in the last case, which counts as empty and lets the host be learned.
  std::filesystem::create_directories(system_file());
  EXPECT_FALSE((handler("h", 22).check_server_key(server.get()).accepted));
  EXPECT_FALSE(std::filesystem::exists(file()));
}

// The learned line is the one OpenSSH writes, in a file and folder made for it and synced.
TEST_F(KnownHostsTest, LearningWritesDurablyAndKeepsLinesWhole) {
  const std::string key = text_of(server.get());
  // Recording starts right before the check and is collected right after it, so the marks belong
  // to this one learning step.
  record_io_marks();
  ASSERT_TRUE((handler("new.example", 22).check_server_key(server.get()).accepted));
  const std::vector<IoMarkSeen> marks = take_io_marks();
  EXPECT_EQ(read_file(file()), "new.example " + key + "\n");
  // The whole mode is compared, giving 0600 for the file and 0700 for the folder; a permission too
  // many fails as well as one too few.
  EXPECT_EQ(std::filesystem::status(file()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(std::filesystem::status(file().parent_path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  struct stat made {}, folder {};
  ASSERT_EQ(::stat(file().c_str(), &made), 0);
  ASSERT_EQ(::stat(file().parent_path().c_str(), &folder), 0);
  // Marks are matched by device and inode together, since an inode number is unique only within
  // its filesystem.
  auto seen = [&](IoMark mark, const struct stat& of) {
    return std::any_of(marks.begin(), marks.end(), [&](const IoMarkSeen& m) {
      return m.mark == mark && m.device == of.st_dev && m.inode == of.st_ino;
    });
  };
  EXPECT_TRUE(seen(IoMark::FileSynced, made));
  // Syncing the file alone would not secure its new directory entry, so the folder has to be
  // synced too for the line to survive a crash.
  EXPECT_TRUE(seen(IoMark::FolderSynced, folder));

  put("g " + key);  // no line break at the end
  record_io_marks();
  ASSERT_TRUE((handler("h", 2222).check_server_key(server.get()).accepted));
  const std::vector<IoMarkSeen> appended = take_io_marks();
  // A line break has to be added before the new entry; otherwise it would run on from the key of g
  // and damage both lines.
  EXPECT_EQ(read_file(file()), "g " + key + "\n[h]:2222 " + key + "\n");
  // Read afresh because put has written the file again, and its inode need not be the one seen
  // before.
  ASSERT_EQ(::stat(file().c_str(), &made), 0);
  EXPECT_TRUE(std::any_of(appended.begin(), appended.end(), [&](const IoMarkSeen& m) {
    return m.mark == IoMark::FileSynced && m.inode == made.st_ino;
  }));
}

// A line that cannot be written is said, and the key accepted this once: the next connection
// tries to learn it again.
TEST_F(KnownHostsTest, ALineThatCannotBeWrittenIsSaid) {
  const std::string path = file().string();
  struct Case {
    const char* what;
    // Runs after the folder has been removed, so each arrangement starts from a home without .ssh.
    std::function<void()> arrange;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"a file where the folder belongs", [&] { write_file(file().parent_path(), ""); }, "File exists (os error 17)"},
      {"a link to a folder that is not there",
       [&] {
         std::filesystem::create_directories(file().parent_path());
         // Opening the dangling link finds no file, which reads as having no list, so the key is
         // accepted. Creating the file through it then fails because "gone" does not exist, and
         // that is the error reported.
         std::filesystem::create_symlink(home.path() / "gone" / "known_hosts", file());
       },
       "No such file or directory (os error 2)"},
      {"the disk fails the sync",
       [&] { arm_io_fault(IoStep::Sync, 1, EIO); },
       "Input/output error (os error 5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(file().parent_path());
    c.arrange();
    const HostKeyVerdict verdict = handler("h", 22).check_server_key(server.get());
    // Disarmed before the expectations, so a fault that is still pending cannot strike the file
    // operations of a later case or test.
    disarm_io_faults();
    EXPECT_TRUE(verdict.accepted);
    EXPECT_EQ(verdict.not_remembered, "Failed to add the host to the list of known hosts (" + path + "): " + c.reason);
  }
}

// A list that exists but cannot be read might name the host with another key, so the host must not
// be treated as new and learned.
TEST_F(KnownHostsTest, AFileThatCannotBeReadRefusesEveryHost) {
  std::filesystem::create_directories(file());  // a folder where the file belongs
  EXPECT_FALSE((handler("h", 22).check_server_key(server.get()).accepted));
}

// For h the user's line gives ECDSA first, then the system's line under "H" gives Ed25519. Two
// lines matching h carry an Ed25519 key, one of them a certificate authority's, yet the type
// appears once.
TEST_F(KnownHostsTest, KnownKeyTypesComeInFileOrder) {
  put("h " + text_of(other_type.get()) + "\ng " + text_of(other_same_type.get()) + "\n@cert-authority h " +
      text_of(other_same_type.get()) + "\n");
  write_file(system_file(), "H\t" + text_of(server.get()) + "\n");
  EXPECT_EQ((handler("h", 22).known_key_algorithms()),
            (std::vector<std::string>{"ecdsa-sha2-nistp256", "ssh-ed25519"}));
  // The bare "g" line does not count for port 2222 here, although check_server_key would consult
  // it for a matching key.
  EXPECT_TRUE((handler("g", 2222).known_key_algorithms().empty()));
}

// The user's list is below the home the application was handed, whatever the environment says
// now; with no home there is no list, and every key is refused with nothing written.
TEST_F(KnownHostsTest, TheUsersListIsBelowTheHomeItIsHanded) {
  testing::TempDir elsewhere;
  // Both variables are changed after home_folder was built, so a path taken from the environment
  // at call time would lead to the other folder.
  testing::ScopedEnv profile("USERPROFILE", elsewhere.path().string());
  testing::ScopedEnv home_variable("HOME", elsewhere.path().string());
  EXPECT_EQ(known_hosts_path(home_folder), file());
  ASSERT_TRUE(handler("new.example", 22).check_server_key(server.get()).accepted);
  EXPECT_EQ(read_file(file()), "new.example " + text_of(server.get()) + "\n");
  EXPECT_FALSE(std::filesystem::exists(elsewhere.path() / ".ssh"));

  EXPECT_EQ(known_hosts_path(HomeFolder(HomeFolder::Found{})), std::nullopt);
  // Neither list names this host, so with a user list it would be learned; the absent path alone
  // causes the refusal.
  const SshClientHandler homeless{"other.example", 22, std::nullopt, system_file()};
  EXPECT_FALSE(homeless.check_server_key(server.get()).accepted);
  EXPECT_TRUE(homeless.known_key_algorithms().empty());
  EXPECT_EQ(read_file(file()), "new.example " + text_of(server.get()) + "\n");
}

}  // namespace
}  // namespace torvane
