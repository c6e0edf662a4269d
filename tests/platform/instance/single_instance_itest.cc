// A second launch hands the launcher's activation token over to the program that holds the
// data folder, which reads it off the socket; what is not a token is not passed on.
#include "platform/instance/single_instance.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>

#include <future>
#include <string>

#include "support/temp_dir.h"
#include "util/unique_fd.h"

namespace torvane {
namespace {

struct TokenCase {
  const char* name;
  std::string given;
  std::string received;
};

TEST(SingleInstanceHandOver, CarriesTheLaunchersActivationToken) {
  testing::TempDir data;
  const UniqueFd folder(::open(data.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  SingleInstance first;
  ASSERT_EQ(first.take(folder.get()), SingleInstance::Role::Primary);
  ASSERT_GE(first.fd(), 0);
  const TokenCase cases[] = {
      {"a Wayland token", "sway-1a2b3c_TIME42", "sway-1a2b3c_TIME42"},
      {"none", "", ""},
      {"a line break, which would end the line", "one\nshow other", ""},
      {"a space", "one two", ""},
      {"too long", std::string(SingleInstance::kTokenLimit + 1, 'x'), ""},
      {"as long as allowed", std::string(SingleInstance::kTokenLimit, 'y'), std::string(SingleInstance::kTokenLimit, 'y')},
  };
  for (const TokenCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto second = std::async(std::launch::async, [&] {
      SingleInstance launch;
      return launch.take(folder.get(), c.given);
    });
    pollfd waiting{first.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&waiting, 1, 10'000), 1);
    const auto launch = first.accept_one();
    ASSERT_TRUE(launch);
    EXPECT_EQ(launch->activation_token, c.received);
    auto role = second.get();
    ASSERT_TRUE(role) << role.error().message;
    EXPECT_EQ(*role, SingleInstance::Role::HandedOver);
  }
}

TEST(SingleInstanceHandOver, TheTokenIsWaylandsElseXs) {
  struct Case {
    const char* wayland;
    const char* x;
    std::string token;
  };
  const Case cases[] = {
      {"wl-token", "x-id_TIME9", "wl-token"},
      {nullptr, "x-id_TIME9", "x-id_TIME9"},
      {"", "x-id_TIME9", "x-id_TIME9"},
      {nullptr, nullptr, ""},
      {"bad token", "x-id", ""},  // the launcher's token is wrong: no other one stands in
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SingleInstance::activation_token_from(c.wayland, c.x), c.token)
        << (c.wayland ? c.wayland : "(unset)") << " / " << (c.x ? c.x : "(unset)");
  }
}

}  // namespace
}  // namespace torvane
