#include <gtest/gtest.h>

#include <string>

#include "platform/keyring/keyring_fake.h"
#include "support/app_fixture.h"

namespace torvane {
namespace {

using testing::read_file;

class SshCommandsTest : public testing::KeyringTest {
 protected:
  testing::AppFixture fixture{fake_store()};
};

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
  EXPECT_FALSE(std::filesystem::exists(data_dir()));
  EXPECT_EQ(backend->calls(), 0);
}

}  // namespace
}  // namespace torvane
