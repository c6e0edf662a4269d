// Runs end to end through the driver: the reviewed document, the run, its events in order.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>

#include "support/driver.h"
#include "support/processes.h"
#include "util/json.h"
#include "util/json_write.h"

namespace torvane {
namespace {

// The same stream request is sent twice, before and after trust_record: the first is refused, the
// second runs. The wait keeps the later requests back until that run is done, so their three
// answers are the last lines.
TEST(ExecDriver, StreamedRunReportsOutputBeforeDoneAndOneShotRunsAnswerText) {
  testing::TempDir data;
  const std::string doc = "# t\n\n```sh {run=inline}\nprintf 'a\\n'; printf 'b\\n' >&2; exit 5\n```\n";
  const json::Value source{{"kind", "document"}, {"content", doc}, {"signature", nullptr}, {"grant", nullptr}};
  // The same text as the block's line in doc. The doubled backslash leaves \n for the shell's
  // printf to interpret.
  const std::string cmd = "printf 'a\\n'; printf 'b\\n' >&2; exit 5";
  const json::Value stream{{"cmd", "exec_stream"}, {"args", {{"id", "r"}, {"cmd", cmd}, {"source", source}}}};
  auto run = testing::run_driver(
      {stream.dump(), json::Value{{"cmd", "trust_record"}, {"args", {{"content", doc}}}}.dump(), stream.dump(),
       R"({"wait":"exec-done"})",
       json::Value{{"cmd", "exec_stream"},
                   {"args", {{"id", "g"}, {"cmd", cmd}, {"source", source},
                             {"profile", {{"name", "n"}, {"host", ""}, {"user", ""}, {"port", 22},
                                          {"auth_type", "gcloud"}, {"identity_file", ""},
                                          {"gcloud_instance", "vm"}}}}}}
           .dump(),
       R"({"cmd":"exec_shell","args":{"cmd":"echo hello"}})",
       R"({"cmd":"exec_shell","args":{"cmd":"exit 3","timeoutMs":0}})"},
      {{"APPDATA", data.path().string()}, {"TORVANE_NO_KEYRING", "1"}});
  ASSERT_EQ(run.exit_code, 0);
  std::vector<json::Value> lines;
  for (const auto& line : run.lines) lines.push_back(*json::read_value(line));
  // Guards the indexing from the end below; the exact count depends on how many chunks the output
  // came in.
  ASSERT_GE(lines.size(), 7u);
  EXPECT_TRUE(lines[0].contains("error"));  // not reviewed yet
  std::string out, err;
  bool done = false;
  for (const auto& line : lines) {
    if (!line.contains("event")) continue;
    // Chunks are joined per stream, as neither their size nor the order between stdout and stderr
    // is fixed. What is fixed is that none follows exec-done.
    if (line["event"] == "exec-output") {
      EXPECT_FALSE(done);
      (line["payload"]["stream"] == "stdout" ? out : err) += line["payload"]["chunk"].get<std::string>();
    } else if (line["event"] == "exec-done") {
      done = true;
      EXPECT_EQ(line["payload"]["code"], 5);
      EXPECT_EQ(line["payload"]["error"], nullptr);
    }
  }
  EXPECT_TRUE(done);
  EXPECT_EQ(out, "a\n");
  EXPECT_EQ(err, "b\n");
  const auto n = lines.size();
  // A one-shot answer is the output, a blank line and the exit code; "(no output)" takes the place
  // of empty output. An exit code other than 0 still comes as "ok".
  EXPECT_EQ(lines[n - 3], (json::Value{{"error", "GCloud IAP bastions only support interactive sessions"}}));
  EXPECT_EQ(lines[n - 2], (json::Value{{"ok", "hello\n\n(exit: 0)"}}));
  EXPECT_EQ(lines[n - 1], (json::Value{{"ok", "(no output)\n\n(exit: 3)"}}));
}

// A NUL would cut the command where the child's argument ends: refused before anything runs.
// Time-outs longer than the clock can add are no time-out at all.
TEST(ExecDriver, NulIsRefusedAndHugeTimeOutsLetTheRunFinish) {
  testing::TempDir data;
  testing::TempDir marks;
  const std::string mark = (marks / "ran").string();
  // The length 9 is given because the literal starts with a NUL, at which a plain C string would
  // end. Were the command cut there, the touch would still run and leave the mark.
  std::vector<std::string> lines = {
      json::Value{{"cmd", "exec_shell"}, {"args", {{"cmd", std::string("touch ") + mark + std::string("\0; echo B", 9)}}}}
          .dump()};
  // The first is 2^64 - 1 and the last 2^63, one more than a signed 64-bit number holds. The
  // middle one fits as milliseconds, but as nanoseconds it is 10^19, beyond the signed limit of
  // about 9.22 * 10^18.
  for (const char* ms : {"18446744073709551615", "10000000000000", "9223372036854775808"}) {
    // The sleep gives a time-out that wrapped round to a short or past one the chance to fire
    // before the echo.
    lines.push_back(std::string(R"({"cmd":"exec_shell","args":{"cmd":"sleep 0.3; echo ok","timeoutMs":)") + ms + "}}");
  }
  auto run = testing::run_driver(lines, {{"APPDATA", data.path().string()}, {"TORVANE_NO_KEYRING", "1"}});
  ASSERT_EQ(run.exit_code, 0);
  ASSERT_EQ(run.lines.size(), 4u);
  EXPECT_EQ(*json::read_value(run.lines[0]),
            (json::Value{{"ok", "Error: Not run: the command contains a NUL character."}}));
  // The message alone would not prove that nothing ran; the absent file does.
  EXPECT_FALSE(std::filesystem::exists(mark));
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(*json::read_value(run.lines[i]), (json::Value{{"ok", "ok\n\n(exit: 0)"}}));
}

// Quitting ends what runs: a run that ignores TERM, a descendant that left its run's group and
// a terminal's background job are all gone once the driver has exited.
TEST(ExecDriver, QuittingLeavesNothingRunning) {
  testing::TempDir data;
  // The odd sleep lengths make each process recognisable by its command line, apart from other
  // sleeps on the machine.
  const std::string doc =
      "# t\n\n```sh {run=inline}\ntrap '' TERM; sleep 941.5\n```\n\n```sh {run=inline}\nsetsid sleep 942.5 & wait\n```\n";
  const json::Value source{{"kind", "document"}, {"content", doc}, {"signature", nullptr}, {"grant", nullptr}};
  auto stream = [&](const std::string& id, const std::string& cmd) {
    return json::Value{{"cmd", "exec_stream"}, {"args", {{"id", id}, {"cmd", cmd}, {"source", source}, {"timeoutMs", 0}}}}
        .dump();
  };
  // The terminal gets a known shell, and a home without the user's own startup files.
  testing::DriverSession driver(
      {{"APPDATA", data.path().string()}, {"TORVANE_NO_KEYRING", "1"}, {"SHELL", "/bin/bash"}, {"HOME", data.path().string()}});
  driver.send(json::Value{{"cmd", "trust_record"}, {"args", {{"content", doc}}}}.dump());
  driver.send(stream("a", "trap '' TERM; sleep 941.5"));
  // setsid moves the sleep to a session and group of its own, so a signal to the run's group
  // misses it. The wait keeps the run itself alive.
  driver.send(stream("b", "setsid sleep 942.5 & wait"));
  driver.send(R"({"cmd":"pty_spawn","args":{"id":"pty-q","cols":80,"rows":24,"onOutput":"__CHANNEL__:1"}})");
  // An interactive bash gives a background job its own process group, so ending the shell's group
  // alone would not reach it.
  driver.send(R"({"cmd":"pty_write","args":{"id":"pty-q","data":" sleep 943.5 &\n"}})");
  // All three must be seen running before the quit; otherwise the check after it would pass for
  // processes that never started.
  for (const char* needle : {"sleep 941.5", "sleep 942.5", "sleep 943.5"}) {
    EXPECT_TRUE(testing::one_appears(needle)) << needle << " never started";
  }
  driver.send(R"({"quit":true})");
  // The driver answers nothing more; its output ends when it exits.
  while (driver.next_line(std::chrono::seconds(20))) {
  }
  for (const char* needle : {"sleep 941.5", "sleep 942.5", "sleep 943.5"}) {
    EXPECT_TRUE(testing::none_left(needle, std::chrono::milliseconds(500))) << needle << " was left running";
  }
}

// What a finished run or a closed terminal left running may live on while the program runs
// (a server started from a block), and is ended at the final exit: a one-shot run's and a
// streamed run's background job, and a terminal job that outlived its shell.
TEST(ExecDriver, WhatFinishedRunsLeftIsEndedAtQuit) {
  testing::TempDir data;
  // The shell exits after the echo while the sleep lives on with the run's output still open, so
  // the end of the run can't be taken from the output's end.
  const std::string streamed = "sleep 951.5 & echo x";
  const std::string doc = "# t\n\n```sh {run=inline}\n" + streamed + "\n```\n";
  const json::Value source{{"kind", "document"}, {"content", doc}, {"signature", nullptr}, {"grant", nullptr}};
  testing::DriverSession driver(
      {{"APPDATA", data.path().string()}, {"TORVANE_NO_KEYRING", "1"}, {"SHELL", "/bin/bash"}, {"HOME", data.path().string()}});
  // Skips event lines and returns the next answer. If no more lines come it returns null, which
  // equals none of the expected answers, so the test fails there.
  auto reply = [&]() -> json::Value {
    while (auto line = driver.next_line()) {
      json::Value value = *json::read_value(*line);
      if (value.contains("ok") || value.contains("error")) return value;
    }
    return nullptr;
  };
  driver.send(R"({"cmd":"exec_shell","args":{"cmd":"sleep 951.25 & echo x"}})");
  EXPECT_EQ(reply(), (json::Value{{"ok", "x\n\n(exit: 0)"}}));
  driver.send(json::Value{{"cmd", "trust_record"}, {"args", {{"content", doc}}}}.dump());
  EXPECT_EQ(reply(), (json::Value{{"ok", nullptr}}));
  driver.send(json::Value{{"cmd", "exec_stream"}, {"args", {{"id", "s"}, {"cmd", streamed}, {"source", source}}}}.dump());
  EXPECT_EQ(reply(), (json::Value{{"ok", nullptr}}));
  // No reply() follows a wait: it gives no answer line of its own, and reading one would take the
  // next command's answer.
  driver.send(R"({"wait":"exec-done"})");
  driver.send(R"({"cmd":"pty_spawn","args":{"id":"pty-l","cols":80,"rows":24,"onOutput":"__CHANNEL__:1"}})");
  EXPECT_EQ(reply(), (json::Value{{"ok", nullptr}}));
  // nohup and the redirections let the job survive the terminal's hang-up; the exit then closes
  // the shell and leaves the job behind.
  driver.send(R"({"cmd":"pty_write","args":{"id":"pty-l","data":" nohup sleep 951.75 >/dev/null 2>&1 & exit\n"}})");
  EXPECT_EQ(reply(), (json::Value{{"ok", nullptr}}));
  driver.send(R"({"wait":"pty-exit"})");
  // Sent behind the wait, so its answer tells the test that the terminal's exit has been seen
  // before the processes are looked for.
  driver.send(R"({"cmd":"exec_shell","args":{"cmd":"true"}})");
  EXPECT_EQ(reply(), (json::Value{{"ok", "(no output)\n\n(exit: 0)"}}));
  // The first half of the rule: finishing a run or closing a terminal must not end these jobs.
  // Only the quit below may.
  for (const char* needle : {"sleep 951.25", "sleep 951.5", "sleep 951.75"}) {
    EXPECT_TRUE(testing::one_appears(needle)) << needle << " should run on while the program runs";
  }
  driver.send(R"({"quit":true})");
  while (driver.next_line(std::chrono::seconds(20))) {
  }
  for (const char* needle : {"sleep 951.25", "sleep 951.5", "sleep 951.75"}) {
    EXPECT_TRUE(testing::none_left(needle, std::chrono::milliseconds(500))) << needle << " was left running";
    // Ends leftovers after a failed check, so that they don't outlive the test.
    for (pid_t left : testing::processes_matching(needle)) ::kill(left, SIGKILL);
  }
}

// The saved settings name a shell that doesn't exist, and the next command uses them. The failed
// start is reported as text under "ok", not as an "error" answer.
TEST(ExecDriver, MissingShellIsAnErrorText) {
  testing::TempDir data;
  auto run = testing::run_driver(
      {R"({"cmd":"save_settings","args":{"settings":{"font_family":"x","font_size":15,"dark_mode":false,"shell":"torvane-no-shell","shell_arg":"-c"}}})",
       R"({"cmd":"exec_shell","args":{"cmd":"echo hello"}})"},
      {{"APPDATA", data.path().string()}, {"TORVANE_NO_KEYRING", "1"}});
  ASSERT_EQ(run.lines.size(), 2u);
  EXPECT_EQ(run.lines[1], R"x({"ok":"Error: No such file or directory (os error 2)"})x");
}

// The cloud kinds' one-shot answers: gcloud's fixed refusal, an AWS profile that fails its check
// as a remote failure, an AWS tool that cannot start as a local one, and a stand-in tool's run.
TEST(ExecDriver, CloudProfilesAnswerEachFailureInItsOwnForm) {
  testing::TempDir data;
  testing::TempDir bin;
  // printf repeats its format for each argument, so the answer shows the exact argv with a | after
  // each piece. The script names /bin/sh in full and uses its built-in printf, as PATH holds
  // nothing else.
  testing::write_file(bin / "aws", "#!/bin/sh\nprintf '%s|' \"$@\"\n");
  std::filesystem::permissions(bin / "aws", std::filesystem::perms::owner_all);
  // Lays the given fields over a base profile, so each request states only what matters to its
  // case.
  auto exec_ssh = [](const json::Value& profile) {
    json::Value full{{"name", "n"}, {"host", ""}, {"user", ""}, {"port", 22}, {"identity_file", ""}};
    full.update(profile);
    return json::Value{{"cmd", "exec_ssh"}, {"args", {{"cmd", "uptime"}, {"profile", full}}}}.dump();
  };
  const std::string gcloud = exec_ssh({{"auth_type", "gcloud"}, {"gcloud_instance", "vm"}});
  const std::string no_instance = exec_ssh({{"auth_type", "aws"}});
  const std::string aws = exec_ssh({{"auth_type", "aws"}, {"aws_instance_id", "i-1"}});
  const std::vector<std::pair<std::string, std::string>> env{
      {"APPDATA", data.path().string()}, {"TORVANE_NO_KEYRING", "1"}, {"PATH", bin.path().string()}};

  auto run = testing::run_driver({gcloud, no_instance, aws}, env);
  ASSERT_EQ(run.lines.size(), 3u);
  EXPECT_EQ(*json::read_value(run.lines[0]),
            (json::Value{{"ok", "[Error] GCloud IAP bastions only support interactive sessions.\nUse the terminal "
                                "(Ctrl+`) to connect and run commands interactively."}}));
  EXPECT_EQ(*json::read_value(run.lines[1]), (json::Value{{"ok", "[SSH Error] AWS instance id is required"}}));
  EXPECT_EQ(*json::read_value(run.lines[2]),
            (json::Value{{"ok", "ssm|start-session|--target|i-1|--document-name|AWS-StartInteractiveCommand|"
                                "--parameters|{\"command\":[\"uptime\"]}|\n\n(exit: 0)"}}));

  // The same request is sent again with the tool gone, so the start itself fails. The answer then
  // begins with "Error:", as for a missing local shell, not with "[SSH Error]".
  std::filesystem::remove(bin / "aws");
  auto missing = testing::run_driver({aws}, env);
  ASSERT_EQ(missing.lines.size(), 1u);
  EXPECT_EQ(missing.lines[0], R"x({"ok":"Error: No such file or directory (os error 2)"})x");
}

}  // namespace
}  // namespace torvane

#include "cmd/ssh/ssh_profile.h"
#include "cmd/ssh/sshd_fixture.h"

namespace torvane {
namespace {

class ExecOnHost : public testing::SshdTest {};

// The same command forms as the local runs, now with a profile that leads to the fixture's SSH
// server. The document must be recorded as trusted before the streamed run here too.
TEST_F(ExecOnHost, OneShotAndStreamedRunsOnALoopbackHost) {
  start();
  testing::TempDir data;
  // The host key is learnt into the test's own known_hosts (USERPROFILE is the fixture's home).
  const json::Value host = json::read_value(json::write_compact(ssh_profile_to_json(profile("key")))).value();
  const std::string doc = "# t\n\n```sh {run=inline}\necho on-host; exit 6\n```\n";
  const json::Value source{{"kind", "document"}, {"content", doc}, {"signature", nullptr}, {"grant", nullptr}};
  auto run = testing::run_driver(
      {json::Value{{"cmd", "exec_ssh"}, {"args", {{"cmd", "echo hello"}, {"profile", host}}}}.dump(),
       json::Value{{"cmd", "trust_record"}, {"args", {{"content", doc}}}}.dump(),
       json::Value{{"cmd", "exec_stream"},
                   {"args", {{"id", "s"}, {"cmd", "echo on-host; exit 6"}, {"source", source}, {"profile", host}}}}
           .dump(),
       R"({"wait":"exec-done"})"},
      {{"APPDATA", data.path().string()}, {"TORVANE_NO_KEYRING", "1"}, {"USERPROFILE", home().string()}});
  std::vector<json::Value> lines;
  for (const auto& line : run.lines) lines.push_back(*json::read_value(line));
  // Three answers, at least one output event and the done event make five.
  ASSERT_GE(lines.size(), 5u) << run.lines.size();
  EXPECT_EQ(lines[0], (json::Value{{"ok", "hello\n\n(exit: 0)"}}));
  std::string out;
  // Stays null if no exec-done arrives, and the check for code 6 then fails.
  json::Value done;
  for (const auto& line : lines) {
    // Answers have no "event" field; the empty default lets them fall through both tests.
    if (line.value("event", "") == "exec-output") out += line["payload"]["chunk"].get<std::string>();
    if (line.value("event", "") == "exec-done") done = line["payload"];
  }
  EXPECT_EQ(out, "on-host\n");
  EXPECT_EQ(done["code"], 6);
  EXPECT_EQ(done["error"], nullptr);
}

}  // namespace
}  // namespace torvane
