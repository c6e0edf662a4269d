// The wiping forms of the JSON reader, tree, writer and record text leave no freed block that
// holds the secret, long or short; the plain form of each does, which shows the watch sees
// where that form's copies go.
#include "util/json_secret.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/freed_blocks.h"
#include "util/json_write.h"

namespace torvane {
namespace {

using testing::FreedBlocksWatch;

struct Login {
  std::string user;
  SecretText password;
  std::string note;
};

const json::RecordFields<Login>& login_fields() {
  static const json::RecordFields<Login> record_fields{
      .name = "Login",
      .fields = {json::field("user", &Login::user), json::field("password", &Login::password),
                 json::field("note", &Login::note)},
  };
  return record_fields;
}

// Long enough after the secret that a growing text lets go of a buffer that holds it.
const std::string kAfter(4096, 'x');

// Builds its fixtures for a secret (before the watch) and gives what runs under the watch: the
// plain or the wiping form, letting go of every copy it made.
using Prepare = std::function<std::function<void()>(const std::string& secret, bool wiping)>;

// A text around the secret, read and let go (a wiping reader's value is wiped by its caller).
Prepare read(const char* before, const char* after) {
  return [=](const std::string& secret, bool wiping) -> std::function<void()> {
    return [text = before + secret + after, wiping] {
      if (wiping) {
        if (auto value = json::read_secret_value(text)) json::wipe_strings(*value);
      } else {
        auto value = json::read_value(text);
      }
    };
  };
}

// The same text read as a parse tree, held and let go.
Prepare read_tree(const char* before, const char* after) {
  return [=](const std::string& secret, bool wiping) -> std::function<void()> {
    return [text = before + secret + after, wiping] {
      auto tree = wiping ? json::read_secret_node(text) : json::read_node(text);
    };
  };
}

json::Storage storage(bool wiping) { return wiping ? json::Storage::Wiped : json::Storage::Plain; }

TEST(SecretJson, WipingFormsFreeNoCopyOfTheSecret) {
  struct Case {
    const char* what;
    Prepare prepare;
  };
  const Case cases[] = {
      {"a text read", read(R"({"a":[1,")", R"("],"b":2})")},
      {"a value read over by a repeated key", read(R"({"a":")", R"(","a":1})")},
      {"a text failing inside a list", read(R"([[{"a":")", R"("},x)")},
      {"a text failing after its value", read(R"({"a":")", R"("} x)")},
      {"a text read as a tree", read_tree(R"({"a":[1,")", R"("],"b":2})")},
      {"a text failing inside a tree", read_tree(R"([[{"a":")", R"("},x)")},
      {"a tree made from a value", [](const std::string& secret, bool wiping) -> std::function<void()> {
         return [value = json::Value{{"a", {1, secret}}}, wiping] { json::node_from_value(value, storage(wiping)); };
       }},
      {"a tree read as a parsed value", [](const std::string& secret, bool wiping) -> std::function<void()> {
         return [node = json::node_from_value(json::Value{{"a", secret}}), wiping] {
           json::as_parsed_value(node, storage(wiping));
         };
       }},
      {"a pretty text", [](const std::string& secret, bool wiping) -> std::function<void()> {
         const json::Value value{{"a", secret}, {"b", kAfter}};
         EXPECT_EQ(json::write_secret_pretty(value), json::write_pretty(value));
         return [value, wiping] {
           std::string text = wiping ? json::write_secret_pretty(value) : json::write_pretty(value);
           wipe_secret(text);
         };
       }},
      {"a record's text", [](const std::string& secret, bool wiping) -> std::function<void()> {
         const Login login{"ada", secret, kAfter};
         EXPECT_EQ(json::secret_record_text(login, &Login::password, login_fields()),
                   json::record_text(login, login_fields()));
         return [login, wiping] {
           std::string text = wiping ? json::secret_record_text(login, &Login::password, login_fields())
                                     : json::record_text(login, login_fields());
           wipe_secret(text);
         };
       }},
  };
  // Longer than a string keeps inside itself, and short enough to stay inside one: then it is
  // seen only in the heap blocks of the values, trees and texts that hold it.
  for (const std::string secret : {"tok-6f1c2a9e4b7d4e0f9a3c8b1d2e5f7a90", "pw-Zq7x3"}) {
    for (const Case& c : cases) {
      for (const bool wiping : {false, true}) {
        SCOPED_TRACE(std::string(c.what) + (secret.size() > 15 ? ", long" : ", short") + (wiping ? ", wiping" : ", plain"));
        const std::function<void()> run = c.prepare(secret, wiping);
        FreedBlocksWatch watch(secret);
        run();
        if (wiping) {
          EXPECT_EQ(watch.found(), 0u);
        } else {
          EXPECT_GT(watch.found(), 0u);
        }
      }
    }
  }
}

}  // namespace
}  // namespace torvane
