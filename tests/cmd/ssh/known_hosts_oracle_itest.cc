// The one-shot client beside OpenSSH's own ssh, both reading the same known_hosts spelled in
// every way OpenSSH reads it: the client connects exactly where `ssh -o
// StrictHostKeyChecking=yes` connects, learns only where ssh with accept-new learns too (and
// writes the line ssh writes), and refuses everywhere else.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cmd/ssh/ssh_run.h"
#include "cmd/ssh/sshd_fixture.h"
#include "util/ascii.h"
#include "util/base64.h"
#include "util/hash.h"

namespace torvane {
namespace {

using testing::read_file;
using testing::run_program;
using testing::write_file;

// Learns means that the client connected and also changed the known_hosts file.
enum class Verdict { Connects, Learns, Refuses };

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement that contains `from` is not
  // replaced again and the loop ends.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Builds OpenSSH's hashed host field: the salt and the HMAC-SHA1 of the name keyed with it, both
// in Base64. A fixed salt will do, because a reader takes the salt from the line itself. The name
// must be given exactly as it is looked up, brackets and port included.
std::string hashed(const std::string& name) {
  const std::string salt = "0123456789abcdefghij";
  const Sha1Digest mac = hmac_sha1(salt, name);
  return "|1|" + base64_encode(salt) + "|" +
         base64_encode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

class KnownHostsBesideOpenSsh : public testing::SshdTest {
 protected:
  // "type base64" of a key pair's public half.
  std::string key_text(const std::string& name) {
    const std::string text = read_file(dir / (name + ".pub"));
    // A .pub line is type, Base64 and comment. Cutting at the second blank drops the comment, so
    // the result can be put into a known_hosts line as it is.
    return text.substr(0, text.find(' ', text.find(' ') + 1));
  }

  // OpenSSH's ssh with `file` as the only known_hosts, nothing else of the machine's.
  int ssh(const std::string& host, const std::string& checking, const std::filesystem::path& file) {
    // BatchMode keeps ssh from asking about an unknown key, so under "yes" it simply fails. The
    // remote command is `true`, so 0 means that the host key and the login were both accepted.
    // With accept-new, ssh may add to `file`.
    return run_program({"ssh", "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=" + checking,
                        "-o", "UserKnownHostsFile=" + file.string(), "-o", "GlobalKnownHostsFile=/dev/null", "-o",
                        "IdentitiesOnly=yes", "-o", "ConnectTimeout=30", "-i", client_key().string(), "-p",
                        std::to_string(port), "-l", user, "--", host, "true"},
                       "/dev/null");
  }
};

TEST_F(KnownHostsBesideOpenSsh, EverySpellingIsReadAsSshReadsIt) {
  // The server never presents this key. Written into known_hosts in place of the real one, it
  // makes the server look like a host whose key has changed.
  keygen("ed25519", dir / "impostor");
  start();
  const std::string server = key_text("host_ed25519");
  const std::string impostor = key_text("impostor");
  const std::string p = std::to_string(port);
  struct Case {
    const char* what;
    std::string host;
    std::string file;  // {N} the host's name, {X} the key tried, {XB} its Base64, {K} the server's key
    Verdict with_server_key;
    Verdict with_other_key;
  };
  // OpenSSH names a host on a port other than 22 as [host]:port, and looks for the bare name as
  // well.
  const std::string n = "[127.0.0.1]:" + p;
  // In the negated row, `*,!{N}` shuts out the name with the port, but `*` still matches the bare
  // name, so the server's key connects. A different key under the bare name does not count as a
  // changed one, so that column learns instead of refusing. In the @revoked rows {X} is the
  // revoked key: with the server's own key there the host is refused even though {K} lists it, and
  // with the impostor's the {K} line lets it in.
  const std::vector<Case> cases = {
      {"single spaces", "127.0.0.1", "{N} {X}\n", Verdict::Connects, Verdict::Refuses},
      {"tabs", "127.0.0.1", "{N}\tssh-ed25519\t{XB}\n", Verdict::Connects, Verdict::Refuses},
      {"a leading blank", "127.0.0.1", " {N} {X}\n", Verdict::Connects, Verdict::Refuses},
      {"a leading tab and blanks", "127.0.0.1", "\t  {N} {X}\n", Verdict::Connects, Verdict::Refuses},
      {"two blanks between fields", "127.0.0.1", "{N}  ssh-ed25519  {XB}\n", Verdict::Connects, Verdict::Refuses},
      {"CRLF", "127.0.0.1", "{N} {X}\r\n", Verdict::Connects, Verdict::Refuses},
      {"a comment after the key", "127.0.0.1", "{N} {X} me@box\n", Verdict::Connects, Verdict::Refuses},
      {"the file in upper case", "localhost", "[LOCALHOST]:" + p + " {X}\n", Verdict::Connects, Verdict::Refuses},
      {"the profile in upper case", "LocalHost", "[localhost]:" + p + " {X}\n", Verdict::Connects, Verdict::Refuses},
      {"a hashed name", "127.0.0.1", hashed(n) + " {X}\n", Verdict::Connects, Verdict::Refuses},
      {"a pattern", "127.0.0.1", "[127.0.0.*]:* {X}\n", Verdict::Connects, Verdict::Refuses},
      {"a negated pattern", "127.0.0.1", "*,!{N} {X}\n", Verdict::Connects, Verdict::Learns},  // by the bare name
      {"a negated pattern and the bare name", "127.0.0.1", "*,!{N},!127.0.0.1 {X}\n", Verdict::Learns, Verdict::Learns},
      {"the bare name", "127.0.0.1", "127.0.0.1 {X}\n", Verdict::Connects, Verdict::Learns},
      {"@revoked and a tab", "127.0.0.1", "@revoked\t{N}\tssh-ed25519\t{XB}\n{N} {K}\n", Verdict::Refuses,
       Verdict::Connects},
      {"@revoked and two blanks", "127.0.0.1", "@revoked  {N} {X}\n{N} {K}\n", Verdict::Refuses, Verdict::Connects},
      {"revoked for another host, this one listed", "127.0.0.1", "@revoked other.example {X}\n{N} {K}\n",
       Verdict::Connects, Verdict::Connects},
      {"revoked for another host, this one new", "127.0.0.1", "@revoked other.example {X}\n", Verdict::Learns,
       Verdict::Learns},
      {"a comment", "127.0.0.1", "#{N} {X}\n  # {N} {X}\n", Verdict::Learns, Verdict::Learns},
      {"a malformed line beside the host's", "127.0.0.1", "{N} ssh-ed25519 @@@@\n{N} {X}\n", Verdict::Connects,
       Verdict::Refuses},
      {"a malformed line alone", "127.0.0.1", "{N} ssh-ed25519 {XB}@@@@\n", Verdict::Refuses, Verdict::Refuses},
      {"a key of another type than named", "127.0.0.1", "{N} ssh-rsa {XB}\n", Verdict::Refuses, Verdict::Refuses},
  };
  const auto ours = dir / "ours";
  // The folder has to exist before the first case writes its file.
  std::filesystem::create_directories(known_hosts().parent_path());
  for (const Case& c : cases) {
    for (const bool other : {false, true}) {
      const std::string& tried = other ? impostor : server;
      SCOPED_TRACE(std::string(c.what) + (other ? ", another key" : ", the server's key"));
      std::string file = replace_all(c.file, "{N}", n);
      // Everything after the first blank of "type base64" is the Base64 part. Neither it nor the
      // names contain braces, so a later replacement cannot hit text that an earlier one put in.
      file = replace_all(file, "{XB}", tried.substr(tried.find(' ') + 1));
      file = replace_all(file, "{X}", tried);
      file = replace_all(file, "{K}", server);
      const Verdict expected = other ? c.with_other_key : c.with_server_key;

      write_file(known_hosts(), file);
      SshProfile host = profile();
      host.host = c.host;
      auto outcome = run_ssh_command(name_lookups, home_folder, host, "true", std::chrono::seconds(120), std::nullopt, nullptr,
                                     kRunOutputCap, true);
      const std::string after = read_file(known_hosts());
      Verdict got = Verdict::Refuses;
      // The file is compared with the bytes written just before the run: connected and unchanged
      // is Connects, connected and changed is Learns. A failure of whatever kind stays Refuses, so
      // the message below is checked to make sure that the host key was the reason.
      if (outcome) got = after == file ? Verdict::Connects : Verdict::Learns;
      EXPECT_EQ(got, expected) << (outcome ? "" : outcome.error().message);
      if (!outcome) {
        EXPECT_EQ(outcome.error().message, "Connection failed: Unknown server key");
      }

      // ssh gets a copy of its own, because the run above may have added a line to the first file.
      // Under "yes" ssh has to fail for the learning cases too.
      write_file(dir / "strict", file);
      EXPECT_EQ(ssh(c.host, "yes", dir / "strict") == 0, expected == Verdict::Connects);
      if (expected == Verdict::Learns) {
        // A fresh copy again, so that both programs add to the same starting bytes and the results
        // can be compared byte for byte, the new line included.
        write_file(dir / "accept-new", file);
        EXPECT_EQ(ssh(c.host, "accept-new", dir / "accept-new"), 0);
        EXPECT_EQ(after, read_file(dir / "accept-new"));
      }
      if (expected == Verdict::Connects) {
        // ssh-keygen finds the line that let the host in, by its name with the port or without.
        auto found = [&](const std::string& lookup) {
          return run_program({"ssh-keygen", "-F", lookup, "-f", known_hosts().string()}, "/dev/null") == 0;
        };
        EXPECT_TRUE(found("[" + ascii_lowered(c.host) + "]:" + p) || found(ascii_lowered(c.host)));
      }
    }
  }
}

}  // namespace
}  // namespace torvane
