/*
 * Calls the SSH profile commands by name and checks their JSON replies along with what reaches the
 * profile file and the keyring. Two of the tests go through an application fixture over a fake
 * keyring. The third assembles the dispatcher and its surroundings by hand, so that their teardown
 * also falls under a watch for freed memory still holding a password.
 */
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>

#include "cmd/ssh/ssh_profile.h"
#include "cmd/ssh/ssh_profile_commands.h"
#include "core/dispatcher.h"
#include "core/runtime.h"
#include "platform/io/io_loop.h"
#include "platform/keyring/keyring_fake.h"
#include "platform/shell/recording_shell.h"
#include "support/app_fixture.h"
#include "support/freed_blocks.h"
#include "support/env_data_folder.h"

namespace torvane {
namespace {

using testing::read_file;

class SshCommandsTest : public testing::KeyringTest {
 protected:
  // Shares the fake store with the base class, so a test can look up in backend what a command has
  // saved.
  testing::AppFixture fixture{data_folder(), fake_store()};
};

// The incoming password_ref is not kept: the reference is built from user, host, port and name.
// Fields the caller left out come back as empty strings.
TEST_F(SshCommandsTest, SavedProfilesAreWhatGetReturns) {
  const char* args =
      R"({"profiles":[{"name":"db","host":"10.0.0.5","user":"root","port":2222,)"
      R"("auth_type":"password","identity_file":"","password":"pw","password_ref":"ignored"}]})";
  EXPECT_EQ(fixture.call("save_ssh_profiles", args), "ok: null");
  EXPECT_EQ(fixture.call("get_ssh_profiles", "{}"),
            R"(ok: [{"name":"db","host":"10.0.0.5","user":"root","port":2222,)"
            R"("auth_type":"password","identity_file":"","cert_file":"","gcloud_project":"",)"
            R"("gcloud_zone":"","gcloud_instance":"","aws_instance_id":"","aws_region":"",)"
            R"("aws_profile":"","ssh_flags":"","password":"pw"}])");
  EXPECT_EQ(backend->at("ssh:root@10.0.0.5:2222/db"), "pw");
  EXPECT_NE(read_file(data_dir() / "ssh_profiles.json").find(R"("password_ref": "keyring:ssh:root@10.0.0.5:2222/db")"),
            std::string::npos);
}

// The list's reply holds the passwords: no copy of one is freed unwiped while the reply is made
// and sent, nor when it goes.
TEST(SshProfileReply, NoCopyOfAPasswordIsFreedUnwiped) {
  // Long enough to be stored on the heap rather than inside the string object, and distinctive
  // enough not to match by chance.
  const std::string password = "correct-horse-battery-staple-0123456789";
  std::vector<SshProfile> profiles(8);
  for (SshProfile& profile : profiles) {
    profile.name = "db";
    profile.host = "10.0.0.5";
    profile.auth_type = "password";
    profile.password = password;
  }
  SshProfileStore store(testing::env_data_folder(), LoadedSshProfiles{profiles, {}});
  // Declared outside the watched block so that the reply outlives it; its own release is measured
  // separately at the end.
  std::optional<Reply> reply;
  {
    testing::FreedBlocksWatch watch(password);
    {
      RecordingShell shell(RecordingShell::History::None);
      Runtime runtime;
      IoLoop io;
      Core core{shell, runtime, io};
      Dispatcher dispatcher(core);
      dispatcher.add_rows(ssh_profile_commands_rows(store));
      std::promise<Reply> sent;
      Invocation invocation{"get_ssh_profiles", json::Value::object(),
                            Responder([&sent](Reply r) { sent.set_value(std::move(r)); })};
      shell.run_on_ui([&] { EXPECT_TRUE(dispatcher.invoke_handler(std::move(invocation))); });
      reply.emplace(sent.get_future().get());
    }
    // Counted after the inner scope has closed, so blocks freed while the dispatcher, loop and
    // shell are destroyed are included.
    EXPECT_EQ(watch.found(), 0u);
  }
  ASSERT_TRUE(reply->secret);
  // Parsed between the two watches, so copies made by the parsing and the comparison are not
  // counted.
  EXPECT_EQ(deserialize_ssh_profiles(json::read_node(reply->data).value()), profiles);
  testing::FreedBlocksWatch watch(password);
  reply.reset();
  EXPECT_EQ(watch.found(), 0u);
}

TEST_F(SshCommandsTest, AProfileThatDoesNotDecodeRejectsTheCall) {
  struct Case {
    const char* args;
    const char* reply;
  };
  const Case cases[] = {
      {R"({"profiles":[{"name":"a","host":"h","user":"u","port":"22","auth_type":"key","identity_file":""}]})",
       "error: invalid args `profiles` for command `save_ssh_profiles`: invalid type: string \"22\", expected u16"},
      {R"({"profiles":{}})",
       "error: invalid args `profiles` for command `save_ssh_profiles`: invalid type: map, expected a sequence"},
      {R"({})",
       "error: invalid args `profiles` for command `save_ssh_profiles`: command save_ssh_profiles "
       "missing required key profiles"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fixture.call("save_ssh_profiles", c.args), c.reply);
  }
  // A rejected call must fail before it touches anything: no data folder is created and the
  // keyring is not called at all.
  EXPECT_FALSE(std::filesystem::exists(data_dir()));
  EXPECT_EQ(backend->calls(), 0);
}

}  // namespace
}  // namespace torvane
