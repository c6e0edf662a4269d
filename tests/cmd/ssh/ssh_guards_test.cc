/*
 * Pins how SSH profile fields are vetted and turned into command lines, mostly through tables of
 * input and exact expected result or error text. Single arguments are checked first, then whole
 * profiles, whose rules depend on the kind of login: a direct profile needs a host, while an AWS
 * or gcloud one needs its instance. The last tests follow a cloud profile on through
 * cloud_command, which repeats the validation before it builds an argument vector. Small builders
 * supply a profile that passes, so that a row changes only the field it is about. The environment
 * matters in two places: it must not influence the home folder, but it does decide whether a
 * gcloud command starts an SSH agent.
 */
#include "cmd/ssh/ssh_guards.h"

#include <gtest/gtest.h>

#include "core/home_folder.h"

#include <optional>
#include <string>
#include <vector>

#include "support/scoped_env.h"
#include "support/table.h"

namespace torvane {
namespace {

using Argv = std::vector<std::string>;

using testing::ScopedEnv;

// A home as start-up would have found it.
HomeFolder home_at(const char* path) { return HomeFolder(HomeFolder::Found{.user_profile = path}); }

// The match is on the two characters "~/" at the very start. In "~/a/~/b" the first pair becomes
// "/home/me/" and the second stays, while a bare "~", "~\key" and "~other/key" come back unchanged
// because no slash follows the tilde directly.
TEST(ExpandHomeTest, OnlyALeadingTildeSlashIsReplaced) {
  const HomeFolder me = home_at("/home/me");
  testing::expect_table<std::string, std::string>([&](const std::string& path) { return expand_home(me, path); }, {
      {"~/.ssh/id_ed25519", "/home/me/.ssh/id_ed25519"},
      {"~/", "/home/me/"},
      {"~/a/~/b", "/home/me/a/~/b"},
      {"~", "~"},
      {"~\\key", "~\\key"},
      {"~other/key", "~other/key"},
      {"/abs/~/key", "/abs/~/key"},
      {"", ""},
  });
}

// The home is the one handed in, whatever the environment says now; "." when it knows none.
TEST(ExpandHomeTest, TheHomeIsTheOneHanded) {
  // Both variables hold a path that differs from the handed home, so an implementation that looked
  // at the environment would return "/elsewhere/k" and fail here.
  ScopedEnv profile("USERPROFILE", "/elsewhere");
  ScopedEnv home("HOME", "/elsewhere");
  EXPECT_EQ(expand_home(home_at("/home/me"), "~/k"), "/home/me/k");
  EXPECT_EQ(expand_home(HomeFolder(HomeFolder::Found{}), "~/k"), "./k");
}

TEST(CheckSshArgTest, Table) {
  const std::string lead = "invalid host: must not start with '-'";
  const std::string space = "invalid host: must not contain whitespace or control characters";
  struct Case {
    std::string value;
    std::string error;  // empty: accepted
  };
  // The non-ASCII rows need a check that works on code points, not bytes: U+200B is E2 80 8B in
  // UTF-8, and a bytewise search for control characters in 0x80 to 0x9F would wrongly refuse it.
  // The row with a NUL passes its length, 3, because a string built from the bare literal would
  // end after "a" and be accepted.
  const std::vector<Case> cases = {
      {"example.com", ""},
      {"my-host", ""},
      {"-oProxyCommand=x", lead},
      {"- with space", lead},  // the leading "-" is reported first
      {"a b", space},
      {"a\tb", space},
      {"a\nb", space},
      {std::string("a\0b", 3), space},
      {"a\x7F", space},
      {"a\u0085b", space},
      {"a\u00A0b", space},
      {"a\u2028b", space},
      {"a\u3000b", space},
      {"a\u009Fb", space},
      {"a\u200Bb", ""},  // zero-width space is not White_Space
      {"a\uFEFFb", ""},
      {"h\u00F4te", ""},
  };
  for (const Case& c : cases) {
    auto checked = check_ssh_arg("host", c.value);
    // An empty expected error means the value must be accepted. In the other branch ASSERT_FALSE
    // leaves the test at once, so error() is not read from a result that holds no error; the price
    // is that later rows do not run.
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << c.value;
    } else {
      ASSERT_FALSE(checked) << c.value;
      EXPECT_EQ(checked.error().message, c.error) << c.value;
    }
  }
}

// Valid as it stands when the host is not empty. The cloud builders pass "" on purpose, since an
// empty host is refused for a direct profile and ignored for a cloud one.
SshProfile direct(std::string host, std::string user = "u") {
  SshProfile p;
  p.name = "n";
  p.host = std::move(host);
  p.user = std::move(user);
  p.port = 22;
  p.auth_type = "key";
  return p;
}

TEST(ValidateSshProfileTest, Table) {
  struct Case {
    const char* what;
    SshProfile profile;
    std::string error;  // empty: valid
  };
  // Takes the profile by value and returns the changed copy, so the shared aws and gcloud bases
  // below stay as they are from row to row. The change is a generic parameter because each lambda
  // has a type of its own.
  auto with = [](SshProfile p, auto change) {
    change(p);
    return p;
  };
  const SshProfile aws = with(direct(""), [](SshProfile& p) {
    p.auth_type = "aws";
    p.aws_instance_id = "i-0abc";
  });
  const SshProfile gcloud = with(direct(""), [](SshProfile& p) {
    p.auth_type = "gcloud";
    p.gcloud_instance = "vm1";
  });
  // Several rows fix an order or a limit, not just a rule. An empty host with the user "-u"
  // reports the missing host, so required fields come before character checks. The kind is matched
  // exactly: "AWS" counts as direct and then fails for want of a host. Key and cert paths may hold
  // spaces, unlike host and user, and only their first character is tested for "-", which is why "
  // -k" passes.
  const std::vector<Case> cases = {
      {"direct", direct("h"), ""},
      {"direct, empty host", direct(""), "host is required"},
      {"required before characters", direct("", "-u"), "host is required"},
      {"host", direct("-h"), "invalid host: must not start with '-'"},
      {"user", direct("h", "a b"), "invalid user: must not contain whitespace or control characters"},
      {"empty user", direct("h", ""), ""},
      {"user starting with -", direct("h", "-l"), "invalid user: must not start with '-'"},
      {"cloud fields of a direct profile are not read",
       with(direct("h"), [](SshProfile& p) { p.aws_region = "a b"; }), ""},
      {"AWS in capitals is a direct kind", with(aws, [](SshProfile& p) { p.auth_type = "AWS"; }),
       "host is required"},
      {"aws with an empty host", aws, ""},
      {"aws id", with(aws, [](SshProfile& p) { p.aws_instance_id = ""; }), "AWS instance id is required"},
      {"aws id -", with(aws, [](SshProfile& p) { p.aws_instance_id = "-i"; }),
       "invalid AWS instance id: must not start with '-'"},
      {"aws region", with(aws, [](SshProfile& p) { p.aws_region = "eu west"; }),
       "invalid AWS region: must not contain whitespace or control characters"},
      {"aws profile", with(aws, [](SshProfile& p) { p.aws_profile = "-p"; }),
       "invalid AWS profile: must not start with '-'"},
      {"gcloud", gcloud, ""},
      {"gcloud instance", with(gcloud, [](SshProfile& p) { p.gcloud_instance = ""; }),
       "gcloud instance is required"},
      {"gcloud instance chars", with(gcloud, [](SshProfile& p) { p.gcloud_instance = "v\x01"; }),
       "invalid gcloud instance: must not contain whitespace or control characters"},
      {"gcloud project", with(gcloud, [](SshProfile& p) { p.gcloud_project = "-p"; }),
       "invalid gcloud project: must not start with '-'"},
      {"gcloud zone", with(gcloud, [](SshProfile& p) { p.gcloud_zone = "z\t"; }),
       "invalid gcloud zone: must not contain whitespace or control characters"},
      {"gcloud host is not read", with(gcloud, [](SshProfile& p) { p.host = "-x y"; }), ""},
      {"key path", with(direct("h"), [](SshProfile& p) { p.identity_file = "-key"; }),
       "invalid key/cert path: must not start with '-'"},
      {"cert path", with(gcloud, [](SshProfile& p) { p.cert_file = "-c"; }),
       "invalid key/cert path: must not start with '-'"},
      {"key path with a space before -", with(direct("h"), [](SshProfile& p) { p.identity_file = " -k"; }), ""},
      {"key path with spaces", with(direct("h"), [](SshProfile& p) { p.identity_file = "~/my keys/id"; }), ""},
      // Handed on as C strings, which end at a NUL; the option-like start is reported first.
      {"password with a NUL",
       with(direct("h"), [](SshProfile& p) {
         p.auth_type = "password";
         // The length 7 counts "pw", the NUL and "rest". Without it the string would end at "pw"
         // and the row would hold an ordinary password. The other NUL rows give their lengths for
         // the same reason.
         p.password = std::string("pw\0rest", 7);
       }),
       "Not run: the password contains a NUL character."},
      {"password with spaces", with(direct("h"), [](SshProfile& p) { p.password = " p w "; }), ""},
      {"key path with a NUL", with(gcloud, [](SshProfile& p) { p.identity_file = std::string("~/id\0x", 6); }),
       "Not run: the key/cert path contains a NUL character."},
      {"cert path with a NUL", with(direct("h"), [](SshProfile& p) { p.cert_file = std::string("c\0", 2); }),
       "Not run: the key/cert path contains a NUL character."},
      {"flags with a NUL", with(direct("h"), [](SshProfile& p) { p.ssh_flags = std::string("-A\0-v", 5); }),
       "Not run: the SSH flags contain a NUL character."},
      {"- before a NUL", with(direct("h"), [](SshProfile& p) { p.identity_file = std::string("-\0", 2); }),
       "invalid key/cert path: must not start with '-'"},
  };
  for (const Case& c : cases) {
    auto valid = validate_ssh_profile(c.profile);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the expectation fails, so valid.error() is not
      // touched for a profile that passed.
      EXPECT_TRUE(valid) << c.what << ": " << valid.error().message;
    } else {
      ASSERT_FALSE(valid) << c.what;
      EXPECT_EQ(valid.error().message, c.error) << c.what;
    }
  }
}

// Cloud fields are names: the providers' real ones pass, anything the tools would read as a
// file, a URL or more than a name does not.
TEST(ValidateSshProfileTest, CloudFieldsHoldOnlyNames) {
  // Each rule starts with its colon so that a row can put the field's label in front, as in
  // "invalid AWS region" + aws_rule.
  const std::string aws_rule = ": only A-Z, a-z, 0-9 and '-' are allowed";
  const std::string prefix = ": must not start with file://, fileb://, http:// or https://";
  const std::string profile_rule = ": only A-Z, a-z, 0-9 and - _ . @ + : / are allowed";
  const std::string zone_rule = ": only a-z, 0-9 and '-' are allowed";
  const std::string project_rule = ": only a-z, 0-9 and '-' are allowed, after an optional domain and ':'";
  const std::string instance_rule = ": only a-z, 0-9 and '-' are allowed, after an optional user name and '@'";
  // Says which field a row fills and, through the switch below, which kind of profile it is tried
  // on: the first three are AWS, the last three gcloud.
  enum Field { Id, Region, Profile, Instance, Project, Zone };
  struct Case {
    Field field;
    std::string value;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {Id, "i-0abc1234", ""},
      {Id, "i-0123456789abcdef0", ""},
      {Id, "mi-0123456789abcdef0", ""},
      {Id, "file:///etc/hostname", "invalid AWS instance id" + prefix},
      {Id, "fileb:///etc/hostname", "invalid AWS instance id" + prefix},
      {Id, "http://127.0.0.1:9/x", "invalid AWS instance id" + prefix},
      {Id, "HTTPS://example.org/x", "invalid AWS instance id" + prefix},
      {Id, "i-0abc:1", "invalid AWS instance id" + aws_rule},
      {Id, "i_0abc", "invalid AWS instance id" + aws_rule},
      {Id, "i-0ab\u00E9", "invalid AWS instance id" + aws_rule},
      {Id, "[\"i-1\"]", "invalid AWS instance id" + aws_rule},
      {Region, "us-east-1", ""},
      {Region, "eu-west-1", ""},
      {Region, "us-gov-west-1", ""},
      {Region, "cn-northwest-1", ""},
      {Region, "ap-southeast-3", ""},
      {Region, "file://region", "invalid AWS region" + prefix},
      {Region, "us.east", "invalid AWS region" + aws_rule},
      {Profile, "default", ""},
      {Profile, "prod-admin", ""},
      {Profile, "AdministratorAccess-123456789012", ""},
      {Profile, "my_profile.dev", ""},
      {Profile, "ana@example.com", ""},
      {Profile, "team/dev:ro+1", ""},
      {Profile, "file:///home/ana/.aws/credentials", "invalid AWS profile" + prefix},
      {Profile, "FileB://x", "invalid AWS profile" + prefix},
      {Profile, "https://example.org/p", "invalid AWS profile" + prefix},
      {Profile, "p$(id)", "invalid AWS profile" + profile_rule},
      {Profile, "p;q", "invalid AWS profile" + profile_rule},
      {Instance, "vm1", ""},
      {Instance, "web-server-01", ""},
      {Instance, "ana@vm-1", ""},
      {Instance, "Ana.B_c-d@vm-1", ""},
      {Instance, "VM1", "invalid gcloud instance" + instance_rule},
      {Instance, "vm_1", "invalid gcloud instance" + instance_rule},
      {Instance, "@vm1", "invalid gcloud instance" + instance_rule},
      {Instance, "ana@", "invalid gcloud instance" + instance_rule},
      {Instance, "a@b@vm", "invalid gcloud instance" + instance_rule},
      {Instance, "https://compute.googleapis.com/x", "invalid gcloud instance" + instance_rule},
      {Project, "my-project-123456", ""},
      {Project, "example.com:my-project", ""},
      {Project, "123456789012", ""},
      {Project, "My-Project", "invalid gcloud project" + project_rule},
      {Project, "example.com:", "invalid gcloud project" + project_rule},
      {Project, "a:b:c", "invalid gcloud project" + project_rule},
      {Project, "p/../q", "invalid gcloud project" + project_rule},
      {Zone, "us-central1-a", ""},
      {Zone, "europe-west1-b", ""},
      {Zone, "us-central1-a/x", "invalid gcloud zone" + zone_rule},
      {Zone, "US-CENTRAL1-A", "invalid gcloud zone" + zone_rule},
  };
  for (const Case& c : cases) {
    SshProfile p;
    p.host = "h";
    switch (c.field) {
      case Id:
      case Region:
      case Profile:
        p.auth_type = "aws";
        // The id is required, so rows about another field get one that passes. A Region row with
        // "us.east" therefore runs with the id "i-0abc", and the region is the only thing left to
        // refuse. The gcloud branch does the same with "vm1".
        p.aws_instance_id = c.field == Id ? c.value : "i-0abc";
        if (c.field == Region) p.aws_region = c.value;
        if (c.field == Profile) p.aws_profile = c.value;
        break;
      case Instance:
      case Project:
      case Zone:
        p.auth_type = "gcloud";
        p.gcloud_instance = c.field == Instance ? c.value : "vm1";
        if (c.field == Project) p.gcloud_project = c.value;
        if (c.field == Zone) p.gcloud_zone = c.value;
        break;
    }
    auto valid = validate_ssh_profile(p);
    if (c.error.empty()) {
      EXPECT_TRUE(valid) << c.value << ": " << valid.error().message;
    } else {
      ASSERT_FALSE(valid) << c.value;
      EXPECT_EQ(valid.error().message, c.error) << c.value;
    }
  }
}

// Splitting is on Unicode whitespace alone, with no shell rules: quotes and backslashes are
// ordinary characters, so -o "A B" gives three words, two of them holding a stray quote. A
// no-break space (U+00A0) and an ideographic space (U+3000) separate words; a zero-width space
// does not. Blank input gives an empty list, not one empty word.
TEST(SplitFlagsTest, Table) {
  testing::expect_table<std::string, Argv>(split_flags, {
      {"", {}},
      {" \t\n", {}},
      {"-v", {"-v"}},
      {"  -o Port=2 -v  ", {"-o", "Port=2", "-v"}},
      {"-o\u00A0X\u3000-q", {"-o", "X", "-q"}},
      {R"(-o "A B" \x)", {"-o", "\"A", "B\"", "\\x"}},
      {"-o\u200BX", {"-o\u200BX"}},
  });
}

// Region and profile are optional: left empty, they pass validation and their options do not
// appear in the command.
SshProfile aws_profile(std::string region = "", std::string profile = "") {
  SshProfile p = direct("");
  p.auth_type = "aws";
  p.aws_instance_id = "i-0abc";
  p.aws_region = std::move(region);
  p.aws_profile = std::move(profile);
  return p;
}

TEST(CloudCommandTest, AwsVectors) {
  EXPECT_EQ(cloud_command(home_at("/home/me"), aws_profile(), std::nullopt).value(),
            (Argv{"aws", "ssm", "start-session", "--target", "i-0abc"}));
  // The remote command travels as JSON inside one argument. The quotes, the line break and the
  // final backslash are escaped, while ü stays as it is.
  EXPECT_EQ(cloud_command(home_at("/home/me"), aws_profile("eu-west-1", "work"), std::string("echo \"hi\"\nü\\")).value(),
            (Argv{"aws", "ssm", "start-session", "--target", "i-0abc", "--region", "eu-west-1",
                  "--profile", "work", "--document-name", "AWS-StartInteractiveCommand",
                  "--parameters", R"({"command":["echo \"hi\"\nü\\"]})"}));
  // An empty command is not the same as none. With std::nullopt the document options are left out
  // and a plain session starts; with "" they are present and carry one empty string.
  EXPECT_EQ(cloud_command(home_at("/home/me"), aws_profile("", "p"), std::string()).value(),
            (Argv{"aws", "ssm", "start-session", "--target", "i-0abc", "--profile", "p",
                  "--document-name", "AWS-StartInteractiveCommand", "--parameters",
                  R"({"command":[""]})"}));
}

SshProfile gcloud_profile(std::string flags = "", std::string identity = "") {
  SshProfile p = direct("");
  p.auth_type = "gcloud";
  p.gcloud_instance = "vm1";
  p.ssh_flags = std::move(flags);
  p.identity_file = std::move(identity);
  return p;
}

TEST(CloudCommandTest, GcloudVectors) {
  // Set before the first vector because the result depends on it once a key is given. The object
  // is changed twice further down to cover the other states.
  ScopedEnv agent("SSH_AUTH_SOCK", "/tmp/agent.sock");
  const Argv base = {"gcloud", "compute", "ssh", "vm1", "--tunnel-through-iap"};
  auto plus = [&](Argv tail) {
    Argv out = base;
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  };
  EXPECT_EQ(cloud_command(home_at("/home/me"), gcloud_profile(), std::nullopt).value(), plus({"--ssh-flag=-A"}));
  // Flags that split into no words count as none, so the default -A applies here just as for "".
  // In the next vector real flags replace -A; they are not added to it. Each word gets its own
  // --ssh-flag=, and the remote command stays a single argument after --command.
  EXPECT_EQ(cloud_command(home_at("/home/me"), gcloud_profile(" "), std::nullopt).value(), plus({"--ssh-flag=-A"}));
  EXPECT_EQ(cloud_command(home_at("/home/me"), gcloud_profile("-o Port=2 -v"), std::string("uptime -p")).value(),
            plus({"--ssh-flag=-o", "--ssh-flag=Port=2", "--ssh-flag=-v", "--command", "uptime -p"}));

  SshProfile full = gcloud_profile();
  full.gcloud_project = "proj";
  full.gcloud_zone = "europe-west1-b";
  EXPECT_EQ(cloud_command(home_at("/home/me"), full, std::nullopt).value(),
            plus({"--project=proj", "--zone=europe-west1-b", "--ssh-flag=-A"}));

  // With sh -c the word after the script becomes $0, so "torvane-gcloud" is only a name and the
  // key path is $1. The script saves the path, shifts it away, adds the key and then replaces
  // itself with the remaining arguments, which are the whole gcloud command. Values travel as
  // positional parameters and are never pasted into the script text, so they need no quoting. The
  // path arrives with its "~/" already expanded, as the shell does not expand a quoted parameter.
  const Argv wrapper = {"sh", "-c", R"(k="$1"; shift; ssh-add -- "$k"; exec "$@")", "torvane-gcloud",
                        "/home/me/.ssh/gce"};
  EXPECT_EQ(wrapper[2].size(), 41u);
  // Here the parameter hides the outer variable of the same name and means that an agent must be
  // started. In that case ssh-agent stands in front and runs the wrapper as its child, so that
  // ssh-add has an agent to talk to.
  auto wrapped = [&](bool agent) {
    Argv out = agent ? Argv{"ssh-agent"} : Argv{};
    out.insert(out.end(), wrapper.begin(), wrapper.end());
    Argv tail = plus({"--ssh-flag=-A"});
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  };
  EXPECT_EQ(cloud_command(home_at("/home/me"), gcloud_profile("", "~/.ssh/gce"), std::nullopt).value(), wrapped(false));
  agent.set("");  // set, even empty: an agent is there
  EXPECT_EQ(cloud_command(home_at("/home/me"), gcloud_profile("", "~/.ssh/gce"), std::nullopt).value(), wrapped(false));
  // Removes the variable altogether, which is the one state in which ssh-agent is put in front.
  agent.set(std::nullopt);
  EXPECT_EQ(cloud_command(home_at("/home/me"), gcloud_profile("", "~/.ssh/gce"), std::nullopt).value(), wrapped(true));
}

TEST(CloudCommandTest, RefusalsComeFromValidationFirst) {
  // This profile is valid but not a cloud one, so it gets past validation and is refused by its
  // kind. The same kind without a host fails earlier, with the validation's message, which shows
  // the order of the two checks.
  SshProfile key = direct("h");
  EXPECT_EQ(cloud_command(home_at("/home/me"), key, std::nullopt).error().message, "not a cloud profile: key");
  EXPECT_EQ(cloud_command(home_at("/home/me"), direct(""), std::nullopt).error().message, "host is required");
  SshProfile bad = aws_profile("-r");
  EXPECT_EQ(cloud_command(home_at("/home/me"), bad, std::string("x")).error().message,
            "invalid AWS region: must not start with '-'");
}

}  // namespace
}  // namespace torvane
