// A row whose data is secret has its request texts wiped once read and its reply text wiped by
// every reply that lets go of it, in every mode and on both ways in. Seen through what the
// program frees: no block still holding the secret may go back to the allocator.
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/dispatcher.h"
#include "core/runtime.h"
#include "platform/io/io_loop.h"
#include "platform/shell/recording_shell.h"
#include "support/freed_blocks.h"
#include "support/rows_for_tests.h"
#include "util/secret_wipe.h"

namespace torvane {
namespace {

using testing::FreedBlocksWatch;

// Longer than a string keeps inside itself, so each copy has a block of its own.
const std::string kPassword = "hunter2-correct-horse-battery-staple-0123456789";

// Answers the password it was given as a JSON string, leaving no copy of its own behind.
Result<Reply> echo_password(Args& args) {
  SecretText password(TV_TRY(args.get<std::string>("password")));
  std::string out;
  out.reserve(password.text().size() + 2);
  out += '"';
  out += password.text();
  out += '"';
  return Reply::json_text(std::move(out));
}

// Read through a reader of its own, so the request keeps its text after decoding.
struct PasswordArgs {
  std::string password;
  static auto fields() {
    return std::tuple{arg("password", &PasswordArgs::password,
                          [](const json::Node& node) -> json::Read<std::string> { return std::string(node.string); })};
  }
};

// A shell, a run time and a dispatcher serving one row.
struct Harness {
  explicit Harness(CommandRow row) { dispatcher.add(std::move(row)); }
  RecordingShell shell{RecordingShell::History::None};
  Runtime runtime;
  IoLoop io;
  Core core{shell, runtime, io};
  Dispatcher dispatcher{core};
};

// The ways a call comes in: on the UI thread, off it (the GTK shell), and from a caller that
// waits for it and runs a task itself, leaving the others to the UI thread (the driver).
enum class Way { OnUi, OffUi, Here };

// Calls the row with the password and keeps the reply; `found` counts the blocks freed holding
// the password until the harness is gone (its threads joined, so every copy of the request is).
Reply call(CommandRow row, Way way, std::size_t& found) {
  json::Value body = json::Value::object();
  body["password"] = kPassword;
  Reply reply;
  FreedBlocksWatch watch(kPassword);
  {
    Harness harness(std::move(row));
    std::promise<Reply> promise;
    auto future = promise.get_future();
    Invocation invocation{"probe", std::move(body), Responder([&promise](Reply r) { promise.set_value(std::move(r)); })};
    bool taken = false;
    if (way == Way::OffUi) {
      taken = harness.dispatcher.invoke_off_ui(invocation);
    } else if (way == Way::Here) {
      taken = harness.dispatcher.invoke_task_here(invocation);
    }
    if (!taken && way != Way::OffUi) {
      harness.shell.run_on_ui([&] { taken = harness.dispatcher.invoke_handler(std::move(invocation)); });
    }
    EXPECT_TRUE(taken);
    reply = future.get();
  }
  found = watch.found();
  return reply;
}

TEST(SecretRows, NoCopyOfTheSecretIsFreedUnwipedInAnyMode) {
  struct Case {
    const char* what;
    CommandRow row;
  };
  const Case cases[] = {
      {"inline", testing::reading_itself("probe", CommandMode::Inline, [](Core&, Args& a) { return echo_password(a); })},
      {"ui thread", testing::reading_itself("probe", CommandMode::UiThread, [](Core&, Args& a) { return echo_password(a); })},
      {"task", testing::reading_itself("probe", CommandMode::Task, [](Core&, Args& a) { return echo_password(a); })},
      {"blocking", testing::reading_itself("probe", CommandMode::Task, [](Core&, Args& a) { return echo_password(a); },
                                           TaskPool::Blocking)},
      // Decoded apart from the body when handed in off the UI thread.
      {"decoded", command<PasswordArgs>("probe", CommandMode::UiThread, [](Core&, PasswordArgs a) {
         WipeAtExit wiped(a.password);
         std::string out = "\"";
         out.reserve(a.password.size() + 2);
         out += a.password;
         out += '"';
         return Reply::json_text(std::move(out));
       })},
  };
  const std::string quoted = "\"" + kPassword + "\"";
  for (const Case& c : cases) {
    for (const Way way : {Way::OnUi, Way::OffUi, Way::Here}) {
      for (const bool secret : {true, false}) {
        SCOPED_TRACE(std::string(c.what) +
                     (way == Way::OffUi ? " off the UI thread" : way == Way::Here ? " run where it was handed in" : " on it") +
                     (secret ? ", secret" : ", plain"));
        std::size_t found_in_call = 0;
        std::optional<Reply> reply(call(secret ? holding_secrets(c.row) : c.row, way, found_in_call));
        EXPECT_EQ(reply->secret, secret);
        EXPECT_EQ(reply->data, quoted);  // the bytes are the same either way
        std::size_t found_at_end = 0;
        {
          FreedBlocksWatch watch(kPassword);
          reply.reset();
          found_at_end = watch.found();
        }
        if (secret) {
          EXPECT_EQ(found_in_call, 0u);  // the request's value and its converted copy
          EXPECT_EQ(found_at_end, 0u);   // the reply's text
        } else {
          // The watch sees what a plain row leaves: its request's text and its reply's.
          EXPECT_GT(found_in_call, 0u);
          EXPECT_GT(found_at_end, 0u);
        }
      }
    }
  }
}

// A reply that carries a secret wipes what it leaves behind when it is moved from, whose short
// text would stay inside the object, and when it is assigned over.
TEST(SecretReply, MovesAndAssignmentsLeaveNoText) {
  Reply source(Reply::Kind::Json, "\"pw-1234\"");
  source.secret = true;
  const std::string short_text = source.data;
  const char* inside = source.data.data();
  Reply moved(std::move(source));
  EXPECT_TRUE(moved.secret);
  EXPECT_EQ(moved.data, short_text);
  EXPECT_EQ(std::string_view(inside, short_text.size()).find("pw-1234"), std::string_view::npos);

  std::optional<Reply> target(Reply(Reply::Kind::Json, "\"" + kPassword + "\""));
  target->secret = true;
  {
    FreedBlocksWatch watch(kPassword);
    *target = Reply::null();
    target.reset();
    EXPECT_EQ(watch.found(), 0u);
  }
}

// A secret command's argument is converted into a tree of its own for reading; that copy is
// wiped when the arguments let go of it, as a reader that kept it sees.
TEST(SecretArgs, TheConvertedCopyOfAMemberIsWiped) {
  for (const bool secret : {true, false}) {
    Body body = json::Value{{"password", kPassword}, {"other", 1}};
    json::Node kept;
    {
      Args args("probe", body, secret);
      auto read = args.required("password", [&](const json::Node& node) -> json::Read<int> {
        kept = node;  // a root's copy shares its storage
        return 0;
      });
      ASSERT_TRUE(read);
      EXPECT_EQ(kept.string, kPassword);
      ASSERT_TRUE(args.get<int>("other"));  // the next member's conversion lets go of the first
    }
    if (secret) {
      EXPECT_EQ(kept.string, std::string(kPassword.size(), '\0'));
    } else {
      EXPECT_EQ(kept.string, kPassword);
    }
  }
}

// The whole body's texts are wiped, nested ones included, and a raw body's bytes.
TEST(SecretArgs, WipeBodyReachesEveryText) {
  Body body = json::Value{{"profile", {{"password", kPassword}, {"flags", {kPassword, 7}}}}};
  const char* nested = body.index() == 0 ? std::get<json::Value>(body)["profile"]["flags"][0].get_ref<std::string&>().data() : nullptr;
  wipe_body(body);
  const json::Value& value = std::get<json::Value>(body);
  EXPECT_EQ(value["profile"]["password"], "");
  EXPECT_EQ(value["profile"]["flags"][0], "");
  EXPECT_EQ(value["profile"]["flags"][1], 7);
  EXPECT_EQ(std::string_view(nested, kPassword.size()), std::string(kPassword.size(), '\0'));

  Body raw = RawBytes{kPassword};
  const char* bytes = std::get<RawBytes>(raw).bytes.data();
  wipe_body(raw);
  EXPECT_EQ(std::string_view(bytes, kPassword.size()), std::string(kPassword.size(), '\0'));
}

}  // namespace
}  // namespace torvane
