/*
 * Sends commands to the dispatcher by name, with JSON or raw bytes as the body, and compares the
 * reply, flattened to text such as "ok: 12" or "error: lost", with the expected one. Rows are
 * swapped with replace before a call, so a test can watch which thread decodes the arguments,
 * which runs the body and how a failure comes back. The same request may go in through call,
 * call_off_ui or call_task_here, and its answer must not depend on the route. The tables near the
 * end pin the name, mode and secrecy of the served rows, so a new command needs an entry there
 * too.
 */
#include "core/dispatcher.h"

#include <future>
#include <map>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/startup.h"
#include "platform/shell/recording_shell.h"
#include "support/app_fixture.h"
#include "support/rows_for_tests.h"
#include "util/json_write.h"

namespace torvane {
namespace {

// An application with the built commands plus test handlers standing in, under real names,
// for commands whose subsystems read arguments of every type.
class DispatcherTest : public ::testing::Test, protected testing::AppFixture {
 protected:
  DispatcherTest() {
    auto echo = [](auto read) {
      // The reader is captured by copy because the handler stays in the dispatcher after this
      // constructor has returned.
      return [read](Core&, Args& args) -> Result<Reply> {
        auto value = read(args);
        if (!value) return std::unexpected(value.error());
        return Reply::json(*value);
      };
    };
    app.dispatcher.replace(testing::reading_itself("optimize_image", CommandMode::Task, echo([](Args& args) -> Result<json::Value> {
      // Arguments are read in order and the first failure ends the reading, so the error names one
      // argument even if a later one is wrong too.
      auto width = args.get<std::uint32_t>("maxWidth");
      if (!width) return std::unexpected(width.error());
      auto quality = args.get<std::uint8_t>("quality");
      if (!quality) return std::unexpected(quality.error());
      return json::Value{*width, *quality};
    })));
    app.dispatcher.replace(testing::reading_itself("pty_resize", CommandMode::UiThread, echo([](Args& args) -> Result<json::Value> {
      auto cols = args.get<std::uint16_t>("cols");
      if (!cols) return std::unexpected(cols.error());
      return json::Value(*cols);
    })));
    app.dispatcher.replace(testing::reading_itself("search_tabs", CommandMode::Task, echo([](Args& args) -> Result<json::Value> {
      // The largest value, 18446744073709551615, has to come back digit for digit; a detour
      // through a double would round it.
      auto gen = args.get<std::uint64_t>("gen");
      if (!gen) return std::unexpected(gen.error());
      return json::Value(*gen);
    })));
    app.dispatcher.replace(testing::reading_itself("list_folder", CommandMode::Task, echo([](Args& args) -> Result<json::Value> {
      auto rel = args.get<std::vector<std::string>>("rel");
      if (!rel) return std::unexpected(rel.error());
      return json::Value(*rel);
    })));
    app.dispatcher.replace(testing::reading_itself("exec_shell", CommandMode::Task, echo([](Args& args) -> Result<json::Value> {
      // Two layers are told apart here: the outer result fails on a value of the wrong type, the
      // inner optional is empty for a missing key or a null. A timeout of 0 is a value, so it
      // answers "ok: 0" and not "absent".
      auto timeout = args.get_optional<std::uint64_t>("timeoutMs");
      if (!timeout) return std::unexpected(timeout.error());
      return *timeout ? json::Value(**timeout) : json::Value("absent");
    })));
    app.dispatcher.replace(testing::reading_itself("pty_spawn", CommandMode::Task, echo([](Args& args) -> Result<json::Value> {
      // The channel arrives as a string, "__CHANNEL__:12", and read_channel takes the number 12
      // out of it as the id.
      auto channel = args.required("onOutput", read_channel);
      if (!channel) return std::unexpected(channel.error());
      return json::Value(channel->id);
    })));
  }


  // The base class is built before these references are bound, so they are valid in the
  // constructor and in the tests.
  App& app_ = app;
  RecordingShell& shell_ = shell;
};

// The text must be valid JSON, since the result is dereferenced without a check.
json::Value parse(const char* text) { return *json::read_value(text); }

TEST_F(DispatcherTest, DecodesArgumentsWithTheExactTexts) {
  struct Case {
    const char* name;
    const char* body;  // JSON text; nullptr for a raw-bytes body
    std::string expected;
  };
  // The shared start of the errors for a wrong `bytes` value; the rows add the part that differs
  // by value.
  const std::string bad_bytes = "error: invalid args `bytes` for command `pty_ack`: ";
  // The numbers sit at or past the edge of their type: 255 fits a u8 and 256 does not, 70000 is
  // above the u16 limit of 65535, and 4294967296 is one more than a u32 holds. A whole number
  // written as 5.0 is still refused as floating point. An array body has no keys, so the first
  // argument is reported missing, while an unneeded key such as `extra` is ignored.
  const Case cases[] = {
      {"Get_settings", "{}", "not found: Command Get_settings not found"},
      {"get_settings ", "{}", "not found: Command get_settings  not found"},
      {"no_such_command", "{}", "not found: Command no_such_command not found"},
      {"pty_ack", "{}",
       "error: invalid args `id` for command `pty_ack`: command pty_ack missing required key id"},
      {"pty_ack", "{\"id\":\"pty-1\"}",
       "error: invalid args `bytes` for command `pty_ack`: command pty_ack missing required key bytes"},
      {"pty_ack", "{\"id\":\"pty-1\",\"bytes\":-1}", bad_bytes + "invalid value: integer `-1`, expected u32"},
      {"pty_ack", "{\"id\":\"pty-1\",\"bytes\":4294967296}",
       bad_bytes + "invalid value: integer `4294967296`, expected u32"},
      {"pty_ack", "{\"id\":\"pty-1\",\"bytes\":1.5}", bad_bytes + "invalid type: floating point `1.5`, expected u32"},
      {"pty_ack", "{\"id\":\"pty-1\",\"bytes\":\"7\"}", bad_bytes + "invalid type: string \"7\", expected u32"},
      {"pty_ack", "{\"id\":\"pty-1\",\"bytes\":0,\"extra\":[1]}", "ok: null"},
      {"pty_ack", "{\"id\":\"no-prefix\",\"bytes\":5}", "ok: null"},
      {"pty_ack", "{\"id\":\"pty-bad id\",\"bytes\":5}", "ok: null"},
      {"pty_ack", "[\"pty-1\",5]",
       "error: invalid args `id` for command `pty_ack`: command pty_ack missing required key id"},
      {"pty_ack", nullptr,
       "error: invalid args `id` for command `pty_ack`: command pty_ack expected a value for key id "
       "but the IPC call used a bytes payload"},
      {"optimize_image", "{\"maxWidth\":10,\"quality\":255}", "ok: [10,255]"},
      {"optimize_image", "{\"maxWidth\":10,\"quality\":0}", "ok: [10,0]"},
      {"optimize_image", "{\"maxWidth\":10,\"quality\":256}",
       "error: invalid args `quality` for command `optimize_image`: invalid value: integer `256`, expected u8"},
      {"optimize_image", "{\"maxWidth\":5.0,\"quality\":1}",
       "error: invalid args `maxWidth` for command `optimize_image`: invalid type: floating point `5.0`, expected u32"},
      {"pty_resize", "{\"cols\":70000}",
       "error: invalid args `cols` for command `pty_resize`: invalid value: integer `70000`, expected u16"},
      {"pty_resize", "{\"cols\":80.5}",
       "error: invalid args `cols` for command `pty_resize`: invalid type: floating point `80.5`, expected u16"},
      {"pty_resize", "{\"cols\":1}", "ok: 1"},
      {"search_tabs", "{\"gen\":18446744073709551615}", "ok: 18446744073709551615"},
      {"search_tabs", "{\"gen\":-1}",
       "error: invalid args `gen` for command `search_tabs`: invalid value: integer `-1`, expected u64"},
      {"list_folder", "{\"rel\":\"a/b\"}",
       "error: invalid args `rel` for command `list_folder`: invalid type: string \"a/b\", expected a sequence"},
      {"list_folder", "{\"rel\":[]}", "ok: []"},
      {"exec_shell", "{}", "ok: \"absent\""},
      {"exec_shell", "{\"timeoutMs\":null}", "ok: \"absent\""},
      {"exec_shell", "{\"timeoutMs\":0}", "ok: 0"},
      {"pty_spawn", "{\"onOutput\":\"__CHANNEL__:12\"}", "ok: 12"},
      {"strip_code_block_outputs", "{\"content\":\"x\"}", "ok: \"x\""},
      // A key named twice counts by its last value, as a generic value keeps it.
      {"pty_ack", "{\"id\":\"pty-1\",\"bytes\":\"7\",\"bytes\":5}", "ok: null"},
      {"pty_resize", "{\"cols\":1,\"cols\":\n 70000}",
       "error: invalid args `cols` for command `pty_resize`: invalid value: integer `70000`, expected u16"},
      {"list_folder", "{\"rel\":[\"a\",\n\"b\"]}", "ok: [\"a\",\"b\"]"},
  };
  for (const auto& c : cases) {
    Body body = c.body ? Body(parse(c.body)) : Body(RawBytes{"\x01\x02"});
    // The body is passed by copy here and in the next call, because the third route below moves it
    // away.
    EXPECT_EQ(call(c.name, body), c.expected) << c.name << " " << (c.body ? c.body : "<bytes>");
    EXPECT_EQ(call_off_ui(c.name, body), c.expected) << "off the UI thread: " << c.name;
    // A task from a caller that waits for it, on that caller's thread.
    if (std::string reply = call_task_here(c.name, std::move(body)); !reply.starts_with("not found: ")) {
      // Replies that start with "not found: " do not get here; the two calls above have already
      // compared those names.
      EXPECT_EQ(reply, c.expected) << "run where it was handed in: " << c.name;
    }
    // The same from the parse tree the driver hands on: no position of the text shows.
    if (c.body == nullptr) continue;
    // The text is parsed anew, as `body` was moved from above. In the row with a line break before
    // 70000, the error must read the same as from the plain value.
    EXPECT_EQ(call(c.name, Body(*json::read_node(c.body))), c.expected) << "as a tree: " << c.name << " " << c.body;
  }
}

// Handed in off the UI thread, a UI-thread command's arguments are decoded there and only its
// body runs on the UI thread; a task still runs on the run time.
TEST_F(DispatcherTest, OffTheUiThreadOnlyTheBodyOfAUiCommandRunsOnIt) {
  // fields() ties the JSON key "cols" to the member, which lets command<Cols> decode the arguments
  // apart from running the body.
  struct Cols {
    std::uint16_t cols = 0;
    static auto fields() { return std::tuple{arg("cols", &Cols::cols)}; }
  };
  // The start value -1 means "has not run", so a step that was skipped cannot pass for one that
  // ran off the UI thread, which stores 0. They are atomic because they are written on one thread
  // and read on another.
  std::atomic<int> decoded_on_ui{-1};
  std::atomic<int> ran_on_ui{-1};
  CommandRow row = command<Cols>("pty_resize", CommandMode::UiThread, [&](Core& core, Cols a) {
    ran_on_ui = core.shell.on_ui_thread();
    return static_cast<int>(a.cols);
  });
  // The built decoder is copied before the wrapper takes its place; a wrapper that fetched it from
  // the row later would call itself.
  auto decode = row.decoder();
  testing::RowsForTests::decoder(row) = [&, decode](Args& args) {
    decoded_on_ui = shell_.on_ui_thread();
    return decode(args);
  };
  // The row is moved into the dispatcher, so the wrapper has to be in place by now.
  app_.dispatcher.replace(std::move(row));
  EXPECT_EQ(call_off_ui("pty_resize", parse("{\"cols\":80}")), "ok: 80");
  EXPECT_EQ(decoded_on_ui, 0);
  EXPECT_EQ(ran_on_ui, 1);

  // The flag still holds 1 from the call before, so the 0 expected below shows both that this body
  // ran and that it ran off the UI thread. A body that returns nothing answers null.
  app_.dispatcher.replace(command("read_file", CommandMode::Task, [&](Core& core) { ran_on_ui = core.shell.on_ui_thread(); }));
  EXPECT_EQ(call_off_ui("read_file", parse("{}")), "ok: null");
  EXPECT_EQ(ran_on_ui, 0);
}

TEST_F(DispatcherTest, PtyAckCreditsARunningTerminal) {
  auto session = std::make_unique<PtySession>();
  // A second pointer to the shared state is kept, since the session itself moves into the table
  // and the count is read after the call.
  auto shared = session->shared = std::make_shared<PtyShared>();
  shared->unacked = 70'000;
  {
    std::lock_guard lock(app_.pty.table->mutex);
    app_.pty.table->sessions["pty-7"] = std::move(session);
  }
  // The credit, 4294967295, is far above the 70,000 bytes outstanding. The count must stop at 0; a
  // plain unsigned subtraction would wrap to a huge number and leave the terminal looking
  // hopelessly behind.
  EXPECT_EQ(call("pty_ack", parse("{\"id\":\"pty-7\",\"bytes\":4294967295}")), "ok: null");
  EXPECT_EQ(shared->unacked, 0u);
}

TEST_F(DispatcherTest, CancelQuitClearsThePendingClose) {
  app_.window.close_pending = true;
  EXPECT_EQ(call("cancel_quit", parse("{}")), "ok: null");
  EXPECT_FALSE(app_.window.close_pending.load());
  // Cancelling again with no close pending is answered the same way and changes nothing.
  EXPECT_EQ(call("cancel_quit", parse("{}")), "ok: null");
  EXPECT_FALSE(app_.window.close_pending.load());
}

TEST_F(DispatcherTest, RunnerDefaultsIgnoreTheUsersRunners) {
  Settings settings = settings_default();
  // With the user's list emptied, runners in the reply can come from the built-in defaults alone.
  settings.runners.clear();
  app_.settings.replace(settings);
  std::string reply = call("runner_defaults", parse("{}"));
  ASSERT_TRUE(reply.starts_with("ok: ["));
  // Skips the four characters of "ok: " to leave the JSON array.
  auto runners = *json::read_value(reply.substr(4));
  // The count and the first entry are part of the expectation, so adding a default runner or
  // reordering the list means changing these lines.
  ASSERT_EQ(runners.size(), 12u);
  EXPECT_EQ(json::write_compact(runners[0]), R"({"command":"go run {file}","file":"main.go","languages":"go, golang"})");
}

TEST_F(DispatcherTest, ATaskThatThrowsStillAnswers) {
  // The handler has no return, so an answer can come solely from the dispatcher catching the
  // exception. The task number varies from run to run, hence the pattern in place of a fixed text.
  app_.dispatcher.replace(testing::reading_itself("read_file", CommandMode::Task, [](Core&, Args&) -> Result<Reply> { throw std::runtime_error("lost"); }));
  EXPECT_THAT(call("read_file", parse("{}")),
              ::testing::MatchesRegex("error: task [0-9]+ panicked with message \"lost\""));
}

// A blocking row's body runs on a thread of the blocking pool itself, answers its own result,
// and a throw there is answered as a task's.
TEST_F(DispatcherTest, ABlockingRowAnswersFromTheBlockingPool) {
  // A default id stands for no thread. The first comparison below therefore shows that the body
  // ran, the second that it ran on another thread than the test's.
  std::thread::id ran_on;
  app_.dispatcher.replace(blocking_command("read_file", [&](Core&) -> Result<int> {
    ran_on = std::this_thread::get_id();
    return 42;
  }));
  EXPECT_EQ(call("read_file", parse("{}")), "ok: 42");
  EXPECT_NE(ran_on, std::thread::id());
  EXPECT_NE(ran_on, std::this_thread::get_id());
  // An error the body returns is passed on with its own text, without the "panicked" wording a
  // throw gets.
  app_.dispatcher.replace(blocking_command("read_file", [](Core&) -> Result<int> { return fail("disk on fire"); }));
  EXPECT_EQ(call("read_file", parse("{}")), "error: disk on fire");
  app_.dispatcher.replace(blocking_command("read_file", [](Core&) -> Result<int> { throw std::runtime_error("lost"); }));
  EXPECT_THAT(call("read_file", parse("{}")), ::testing::MatchesRegex("error: task [0-9]+ panicked with message \"lost\""));
}

// From a caller that waits for the answer (the driver), a task's body runs on the caller's own
// thread, whichever pool its row names, and has answered when the dispatcher returns; any other
// row is not taken there, its invocation left whole for the UI thread.
TEST_F(DispatcherTest, ATaskHandedInByAWaitingCallerRunsOnItsThread) {
  for (const TaskPool pool : {TaskPool::Tasks, TaskPool::Blocking}) {
    std::thread::id ran_on;
    app_.dispatcher.replace(testing::reading_itself(
        "read_file", CommandMode::Task,
        [&](Core&, Args& args) -> Result<Reply> {
          ran_on = std::this_thread::get_id();
          // TV_TRY leaves the handler with the error if `path` cannot be read, so the line below
          // it in the flow is reached with a string.
          return Reply::json(json::Value(TV_TRY(args.get<std::string>("path"))));
        },
        pool));
    // Empty until the responder runs. It is checked right after invoke_task_here returns, with no
    // waiting, so a body handed to another thread would be caught by this or by the thread id.
    std::optional<std::string> answer;
    Invocation invocation{"read_file", parse(R"({"path":"a"})"), Responder([&](Reply reply) { answer = reply.data; })};
    ASSERT_TRUE(app_.dispatcher.invoke_task_here(invocation));
    EXPECT_EQ(answer, "\"a\"") << "answered before the dispatcher returned";
    EXPECT_EQ(ran_on, std::this_thread::get_id());
  }
  for (const CommandMode mode : {CommandMode::Inline, CommandMode::UiThread}) {
    bool ran = false;
    app_.dispatcher.replace(testing::reading_itself("about_info", mode, [&](Core&, Args&) -> Result<Reply> {
      ran = true;
      return Reply::null();
    }));
    // The body carries a recognisable value, so a refusal that had already moved or emptied it
    // would show in the comparison below. The caller needs it whole to hand the same invocation
    // on.
    Invocation invocation{"about_info", parse(R"({"keep":"me"})"), Responder([](Reply) {})};
    EXPECT_FALSE(app_.dispatcher.invoke_task_here(invocation));
    EXPECT_FALSE(ran);
    EXPECT_EQ(std::get<json::Value>(invocation.body), parse(R"({"keep":"me"})"));
  }
  // An unknown name is answered on this route as well, with the same text as on the others.
  EXPECT_EQ(call_task_here("no_such_command", parse("{}")), "not found: Command no_such_command not found");
}

// Whatever mode a body runs in, and on whichever path it came, a throw is answered and the
// program lives: on the desktop an escaping exception would unwind into a GLib callback.
TEST_F(DispatcherTest, ABodyThatThrowsAnswersInEveryMode) {
  struct Cols {
    std::uint16_t cols = 0;
    static auto fields() { return std::tuple{arg("cols", &Cols::cols)}; }
  };
  const auto throws = [](Core&, Args&) -> Result<Reply> { throw std::runtime_error("lost"); };
  const auto matches = ::testing::MatchesRegex("error: task [0-9]+ panicked with message \"lost\"");
  // Each mode is tried with two kinds of row: one that reads its arguments inside the body, and
  // one whose arguments are decoded first and bound to it.
  for (CommandMode mode : {CommandMode::Inline, CommandMode::UiThread, CommandMode::Task}) {
    app_.dispatcher.replace(testing::reading_itself("about_info", mode, throws));
    EXPECT_THAT(call("about_info", parse("{}")), matches);
    EXPECT_THAT(call_off_ui("about_info", parse("{}")), matches);
    // Rows of the other two modes are not taken by this route, so there would be no panic text to
    // match.
    if (mode == CommandMode::Task) {
      EXPECT_THAT(call_task_here("about_info", parse("{}")), matches);
    }
    // A row that decodes apart from its body: the bound body throws on the UI thread.
    app_.dispatcher.replace(command<Cols>("pty_resize", mode, [](Core&, Cols) -> int { throw std::runtime_error("lost"); }));
    // The argument is a valid one, so decoding succeeds and the exception comes from the body.
    EXPECT_THAT(call("pty_resize", parse("{\"cols\":1}")), matches);
    EXPECT_THAT(call_off_ui("pty_resize", parse("{\"cols\":1}")), matches);
  }
}

// The page's interface: every name with its mode.
constexpr CommandMode I = CommandMode::Inline;
constexpr CommandMode U = CommandMode::UiThread;
constexpr CommandMode T = CommandMode::Task;
// Compared in both directions by ServesEveryInterfaceNameOnceInItsMode: a served row that is
// absent here fails, and so does an entry here that is neither served nor listed in kNotBuiltYet.
// Changing a command's mode means changing its letter too.
const std::map<std::string_view, CommandMode> kInterface{
    {"pty_ack", I}, {"get_settings", I}, {"get_ssh_profiles", I}, {"runner_defaults", I},
    {"cancel_quit", I}, {"strip_code_block_outputs", I},
    {"about_info", U}, {"close_ack", U}, {"deserialize_xmd", U}, {"doc_stats", U},
    {"etapi_start", U}, {"etapi_status", U}, {"etapi_stop", U}, {"etapi_versions", U},
    {"exec_cancel", U}, {"open_product_page", U}, {"print_pages", U}, {"pty_detach", U},
    {"pty_exec_stop", U}, {"pty_kill", U}, {"pty_resize", U}, {"quit_app", U},
    // A clipboard write waits for the display server to take the text.
    {"write_clipboard_text", T}, {"read_clipboard_text", T},
    {"canonical_path", T}, {"delete_files", T}, {"delete_tab", T}, {"exec_shell", T},
    {"exec_ssh", T}, {"exec_stream", T}, {"file_notes_delete", T}, {"file_notes_load", T},
    {"file_notes_move", T}, {"file_notes_save", T}, {"find_in_folder", T}, {"find_spans", T},
    {"folder_create_file", T}, {"folder_delete", T}, {"folder_entry_info", T},
    {"folder_forget_access", T}, {"folder_mkdir", T}, {"folder_move", T}, {"folder_rename", T},
    {"folder_rename_root", T}, {"identity_create", T}, {"identity_import", T},
    {"identity_info", T}, {"identity_remove", T}, {"list_dir", T}, {"list_folder", T},
    {"load_categories", T}, {"load_session_index", T}, {"load_tab", T}, {"optimize_image", T},
    {"pdf_signatures", T}, {"postprocess_pdf", T}, {"prune_tab_files", T}, {"pty_exec", T},
    {"pty_spawn", T}, {"pty_spawn_ssh", T}, {"pty_write", T}, {"read_asset_data_url", T},
    {"read_clipboard_image", T}, {"read_file", T}, {"read_file_base64", T}, {"read_image", T},
    {"read_pdf_bytes", T}, {"read_text_file", T}, {"render_markdown", T}, {"save_asset", T},
    {"save_categories", T}, {"save_pdf", T}, {"save_session_index", T}, {"save_settings", T},
    {"save_ssh_profiles", T}, {"save_tab", T}, {"save_tabs_bulk", T}, {"search_pdf_text", T},
    {"search_tabs", T}, {"serialize_xmd", T}, {"signature_status", T}, {"trust_add_cert", T},
    {"trust_allow_once", T}, {"trust_allow_once_file", T}, {"trust_check", T},
    {"trust_check_file", T}, {"trust_clear_documents", T}, {"trust_import_cert", T},
    {"trust_overview", T}, {"trust_record", T}, {"trust_record_file", T},
    {"trust_remove_cert", T}, {"unwatch_file", T}, {"watch_file", T}, {"write_file", T},
};

// The rows whose request or reply carries a secret: the SSH profiles with their passwords (read,
// saved, or sent along to run on a host), the settings with the agent token, a certificate
// file's password, a PDF's password.
const std::set<std::string_view> kSecretRows{
    "get_ssh_profiles", "save_ssh_profiles", "exec_ssh", "exec_stream", "pty_spawn_ssh",
    "get_settings", "save_settings", "identity_import", "save_pdf",
};

TEST_F(DispatcherTest, OnlyTheRowsWhoseDataIsSecretAreMarked) {
  for (const auto& served : app_.dispatcher.served()) {
    EXPECT_EQ(app_.dispatcher.is_secret(served.name), kSecretRows.contains(served.name)) << served.name;
  }
}

// Names of the interface whose subsystems are not built yet. A subsystem that lands removes
// its names here; the test below fails on a name that is served and still listed, or missing
// and not listed.
const std::set<std::string_view> kNotBuiltYet{
};

TEST(CommandTable, ServesEveryInterfaceNameOnceInItsMode) {
  testing::AppFixture built;  // the areas' rows alone, no test stand-ins
  std::set<std::string_view> served;
  for (const auto& command : built.app.dispatcher.served()) {
    auto it = kInterface.find(command.name);
    // Stops the test on an unknown name, because the iterator is dereferenced right after.
    ASSERT_NE(it, kInterface.end()) << command.name << " is not a command of the interface";
    EXPECT_EQ(command.mode, it->second) << command.name;
    EXPECT_FALSE(kNotBuiltYet.contains(it->first)) << command.name << " is built: take it off the list";
    // Stores the key from kInterface, a view of a string literal, so the set stays valid after the
    // loop whatever command.name refers to.
    served.insert(it->first);
  }
  for (const auto& [name, mode] : kInterface) {
    EXPECT_TRUE(served.contains(name) || kNotBuiltYet.contains(name)) << name << " is not served";
  }
}

TEST_F(DispatcherTest, ARowDeclaredTwiceIsRefused) {
  // The application already declares get_settings, so add must throw on the name, before the null
  // handler could matter. Swapping an existing row is what replace is for, as the tests above do.
  EXPECT_THROW(app_.dispatcher.add(testing::reading_itself("get_settings", CommandMode::Inline, nullptr)),
               std::logic_error);
}

}  // namespace
}  // namespace torvane
