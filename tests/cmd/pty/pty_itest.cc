// Terminals end to end: the driver runs real bash sessions on real pseudo-terminals.
#include <gtest/gtest.h>

#include <signal.h>

#include <map>
#include <regex>

#include "cmd/pty/paste.h"
#include "cmd/ssh/ssh_profile.h"
#include "cmd/ssh/sshd_fixture.h"
#include "support/app_fixture.h"
#include "support/driver.h"
#include "support/temp_dir.h"
#include "util/base64.h"
#include "util/json.h"
#include "util/json_write.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;

// A driver session that sorts its output: replies, events and channel bytes.
class Terminals {
 public:
  Terminals() : driver_({{"APPDATA", data_.path().string()}, {"SHELL", "/bin/bash"}, {"HOME", data_.path().string()}}) {}

  void send(const std::string& name, const std::string& args) {
    driver_.send("{\"cmd\":\"" + name + "\",\"args\":" + args + "}");
  }
  void send_line(const std::string& line) { driver_.send(line); }
  bool driver_ended() const { return driver_.output_ended(); }
  json::Value call(const std::string& name, const std::string& args) {
    send(name, args);
    for (;;) {
      json::Value line = next();
      if (line.is_null()) return json::Value("no reply");
      if (line.contains("ok") || line.contains("error")) return line;
    }
  }
  void write(const std::string& id, const std::string& data) {
    json::Value args{{"id", id}, {"data", data}};
    EXPECT_EQ(call("pty_write", args.dump()), (json::Value{{"ok", nullptr}}));
  }
  // Reads output until `done` holds (or 60 s pass, generous for a loaded machine); true when it held.
  template <class F>
  bool until(F done, std::chrono::milliseconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      next(left);
    }
    return true;
  }
  // Reads until nothing has come for `quiet`.
  void drain(std::chrono::milliseconds quiet = 500ms) {
    while (!next(quiet).is_null()) {
    }
  }

  std::map<std::uint32_t, std::string> channels;
  std::vector<json::Value> events;

  // The next line (sorted into the channels and events as it comes), or null.
  json::Value next(std::chrono::milliseconds timeout = 60s) {
    auto line = driver_.next_line(timeout);
    if (!line) return nullptr;
    json::Value value = *json::read_value(*line);
    if (value.contains("channel")) {
      channels[value["channel"].get<std::uint32_t>()] += *base64_decode(value["bytes"].get<std::string>());
    } else if (value.contains("event")) {
      events.push_back(value);
    }
    return value;
  }

 private:
  testing::TempDir data_;
  testing::DriverSession driver_;
};

std::string spawn_args(const std::string& id, int channel, int cols = 80, int rows = 24) {
  return "{\"id\":\"" + id + "\",\"cols\":" + std::to_string(cols) + ",\"rows\":" + std::to_string(rows) +
         ",\"onOutput\":\"__CHANNEL__:" + std::to_string(channel) + "\"}";
}

const json::Value kNull{{"ok", nullptr}};

bool has_exit(const std::vector<json::Value>& events, const std::string& id) {
  for (const auto& event : events) {
    if (event["event"] == "pty-exit" && event["payload"]["id"] == id) return true;
  }
  return false;
}

TEST(Terminals, ResizeReattachAndExitWithABackgroundJob) {
  Terminals t;
  ASSERT_EQ(t.call("pty_spawn", spawn_args("pty-1", 5)), kNull);
  ASSERT_EQ(t.call("pty_resize", R"({"id":"pty-1","cols":100,"rows":40})"), kNull);
  t.write("pty-1", " stty size; echo pid=$$\n");
  ASSERT_TRUE(t.until([&] { return t.channels[5].find("40 100\r\n") != std::string::npos; }));
  std::smatch found;
  const std::regex pid_line("pid=([0-9]+)\r\n");
  ASSERT_TRUE(t.until([&] { return std::regex_search(t.channels[5], found, pid_line); }));
  const std::string pid = found[1];

  // The same id again: no new process, the output moves to the new channel, clamped size.
  t.drain();
  ASSERT_EQ(t.call("pty_spawn", spawn_args("pty-1", 6, 1, 0)), kNull);
  const std::size_t old_size = t.channels[5].size();
  t.write("pty-1", " echo again=$$; stty size\n");
  ASSERT_TRUE(t.until([&] { return t.channels[6].find("1 2\r\n") != std::string::npos; })) << t.channels[6];
  EXPECT_NE(t.channels[6].find("again=" + pid + "\r\n"), std::string::npos);
  EXPECT_EQ(t.channels[5].size(), old_size);

  // The shell exits while a background job keeps the terminal open.
  t.write("pty-1", " sleep 300 & exit 7\n");
  ASSERT_TRUE(t.until([&] { return has_exit(t.events, "pty-1"); }));
  for (const auto& event : t.events) {
    if (event["event"] == "pty-exit") {
      EXPECT_EQ(event["payload"], (json::Value{{"id", "pty-1"}, {"code", 7}}));
    }
  }
  // The synchronous commands ignore a gone session and a malformed id.
  for (const char* name : {"pty_kill", "pty_detach", "pty_exec_stop"}) {
    EXPECT_EQ(t.call(name, R"({"id":"pty-1","marker":"x"})"), kNull) << name;
    EXPECT_EQ(t.call(name, R"({"id":"pty 1","marker":"x"})"), kNull) << name;
  }
  EXPECT_EQ(t.call("pty_write", R"({"id":"pty-1","data":"x"})"), kNull);
  EXPECT_EQ(t.call("pty_write", R"({"id":"term-1","data":"x"})"), (json::Value{{"error", "invalid pty id"}}));
  EXPECT_EQ(t.call("pty_spawn", spawn_args(std::string(65, 'p'), 9)),
            (json::Value{{"error", "invalid id (length 65)"}}));
}

TEST(Terminals, KillSendsNoExitAndTheIdStartsAfresh) {
  Terminals t;
  ASSERT_EQ(t.call("pty_spawn", spawn_args("pty-k", 1)), kNull);
  ASSERT_EQ(t.call("pty_kill", R"({"id":"pty-k"})"), kNull);
  ASSERT_EQ(t.call("pty_spawn", spawn_args("pty-k", 2)), kNull);
  t.write("pty-k", " exit 3\n");
  ASSERT_TRUE(t.until([&] { return has_exit(t.events, "pty-k"); }));
  int exits = 0;
  for (const auto& event : t.events) {
    if (event["event"] != "pty-exit") continue;
    ++exits;
    EXPECT_EQ(event["payload"]["code"], 3);
  }
  EXPECT_EQ(exits, 1);
}

TEST(Terminals, OutputWaitsForAcknowledgements) {
  Terminals t;
  ASSERT_EQ(t.call("pty_spawn", spawn_args("pty-f", 3)), kNull);
  t.drain();
  const std::size_t prompt = t.channels[3].size();
  t.write("pty-f", " head -c 3000000 /dev/zero | tr '\\0' x; echo; echo fin\"\"ished\n");
  t.drain(1s);
  const std::size_t sent = t.channels[3].size() - prompt;
  EXPECT_GE(sent, 200'000u);  // the window less what the prompt took
  EXPECT_LT(t.channels[3].size(), 262'144u + 81'920u);
  EXPECT_EQ(t.channels[3].find("finished"), std::string::npos);
  // Acknowledging everything, again and again, lets the rest through. Each round reads only
  // until the output pauses: the ack's reply can come after a whole window of output, and the
  // pump then waits for the next ack, so waiting for one more line would wait for ever.
  const auto end = std::chrono::steady_clock::now() + 60s;  // 3 MB through a terminal on a loaded machine
  while (t.channels[3].find("finished\r\n") == std::string::npos && std::chrono::steady_clock::now() < end) {
    t.call("pty_ack", "{\"id\":\"pty-f\",\"bytes\":4294967295}");
    t.drain(50ms);
  }
  ASSERT_NE(t.channels[3].find("finished\r\n"), std::string::npos);
  EXPECT_GE(t.channels[3].size(), 3'000'000u);
}

// A paste that the terminal echoes back (cat), far past the output window. The write waits for
// room while the window is full; the acknowledgements sent meanwhile get through, and the
// write answers.
using testing::paste_lines;

// Starts `cat` in a terminal and sends a paste it echoes, without waiting for the answer.
void paste_into_cat(Terminals& t, const std::string& id, int channel) {
  ASSERT_EQ(t.call("pty_spawn", spawn_args(id, channel)), kNull);
  t.write(id, " exec cat\n");
  t.drain();
  t.send("pty_write", json::Value{{"id", id}, {"data", paste_lines()}}.dump());
}

TEST(Terminals, AnEchoedPasteAnswersOnceAcknowledged) {
  Terminals t;
  paste_into_cat(t, "pty-p", 7);
  // Each acknowledgement answers once; one answer more than acknowledgements sent is the write's.
  int acks = 0, answers = 0;
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (answers <= acks && std::chrono::steady_clock::now() < end) {
    json::Value line = t.next(100ms);
    if (line.contains("channel")) {
      t.send("pty_ack", R"({"id":"pty-p","bytes":4294967295})");
      ++acks;
    }
    if (line.contains("ok") || line.contains("error")) {
      EXPECT_EQ(line, kNull);
      ++answers;
    }
  }
  EXPECT_EQ(answers, acks + 1) << "the paste's write never answered";
  EXPECT_GE(t.channels[7].size(), 1'000'000u);
}

// While the paste waits for acknowledgements that do not come, a kill answers and ends the
// write; so does quitting, which ends the driver.
TEST(Terminals, ABlockedPasteHoldsNeitherAKillNorTheQuit) {
  {
    Terminals t;
    paste_into_cat(t, "pty-k", 8);
    t.drain(1s);
    t.send("pty_kill", R"({"id":"pty-k"})");
    int answered = 0;
    while (answered < 2) {
      json::Value line = t.next(30s);
      if (line.is_null()) break;
      if (line.contains("ok") || line.contains("error")) {
        EXPECT_EQ(line, kNull);
        ++answered;
      }
    }
    EXPECT_EQ(answered, 2) << "the kill and the write both answer";
    EXPECT_EQ(t.call("pty_write", R"({"id":"pty-k","data":"x"})"), kNull);  // the driver reads on
  }
  {
    Terminals t;
    paste_into_cat(t, "pty-q", 9);
    t.drain(1s);
    t.send_line(R"({"quit":true})");
    // The output ends when the driver has exited.
    while (!t.next(30s).is_null()) {
    }
    EXPECT_TRUE(t.driver_ended());
  }
}

// A terminal whose reader is stopped takes no more input, whoever waits: the driver's quit
// ends the paste waiting for it and the driver, as a kill would.
TEST(Terminals, TheQuitEndsAPasteIntoATerminalThatReadsNothing) {
  Terminals t;
  ASSERT_EQ(t.call("pty_spawn", spawn_args("pty-s", 4)), kNull);
  t.write("pty-s", " echo pid=$$; exec cat\n");
  std::smatch found;
  const std::regex pid_line("pid=([0-9]+)\r\n");
  ASSERT_TRUE(t.until([&] { return std::regex_search(t.channels[4], found, pid_line); }));
  const pid_t reader = std::stoi(found[1]);
  t.drain();
  ASSERT_EQ(::kill(reader, SIGSTOP), 0);
  t.send("pty_write", json::Value{{"id", "pty-s"}, {"data", paste_lines()}}.dump());
  t.drain(1s);
  t.send_line(R"({"quit":true})");
  // The output ends when the driver has exited; the stopped reader never would let it.
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!t.driver_ended() && std::chrono::steady_clock::now() < end) t.next(1s);
  const bool ended = t.driver_ended();
  ::kill(reader, SIGKILL);
  EXPECT_TRUE(ended) << "the driver still waits for the paste";
}

// A kill sent behind an ordinary line that waits for a blocked paste runs at once: the paste
// answers, then the ordinary line, in its order.
TEST(Terminals, AKillOvertakesTheOrdinaryLinesQueuedBehindABlockedPaste) {
  Terminals t;
  ASSERT_EQ(t.call("pty_spawn", spawn_args("pty-o", 5)), kNull);
  t.write("pty-o", " echo pid=$$; exec cat\n");
  std::smatch found;
  const std::regex pid_line("pid=([0-9]+)\r\n");
  ASSERT_TRUE(t.until([&] { return std::regex_search(t.channels[5], found, pid_line); }));
  const pid_t shell = std::stoi(found[1]);
  t.drain();
  // The echo fills the unacknowledged window, and the paste waits for room.
  t.send("pty_write", json::Value{{"id", "pty-o"}, {"data", paste_lines()}}.dump());
  t.drain(1s);
  t.send("get_settings", "{}");
  t.send("pty_kill", R"({"id":"pty-o"})");
  std::vector<json::Value> answers;
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (answers.size() < 3 && std::chrono::steady_clock::now() < end) {
    json::Value line = t.next(1s);
    if (line.contains("ok") || line.contains("error")) answers.push_back(line);
  }
  ASSERT_EQ(answers.size(), 3u) << "the kill waited behind the ordinary line";
  EXPECT_EQ(answers[0], kNull);  // the kill
  EXPECT_EQ(answers[1], kNull);  // the paste it ended
  EXPECT_TRUE(answers[2]["ok"].is_object()) << answers[2].dump();  // get_settings, after the paste
  const bool gone = [&] {
    for (int i = 0; i < 100; ++i) {
      if (::kill(shell, 0) != 0) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }();
  EXPECT_TRUE(gone) << "the terminal's process still runs";
}

}  // namespace
}  // namespace torvane

namespace torvane {
namespace {

const std::string kDocument = "# t\n\n```sh {run=inline}\nsleep 2; false\n```\n";

std::string document_source() {
  return json::Value{{"kind", "document"}, {"content", kDocument}, {"signature", nullptr}, {"grant", nullptr}}.dump();
}

TEST(Terminals, DocumentCommandsAndCtrlC) {
  Terminals t;
  ASSERT_EQ(t.call("pty_spawn", spawn_args("pty-d", 4)), kNull);
  const std::string exec_args = "{\"id\":\"pty-d\",\"cmd\":\"sleep 2; false\",\"source\":" + document_source() + "}";
  // Not reviewed yet: refused before anything is typed.
  EXPECT_TRUE(t.call("pty_exec", exec_args).contains("error"));
  ASSERT_EQ(t.call("trust_record", json::Value{{"content", kDocument}}.dump()), kNull);
  json::Value marker = t.call("pty_exec", exec_args);
  ASSERT_TRUE(marker.contains("ok")) << marker.dump();
  const std::string m = marker["ok"];
  EXPECT_EQ(t.call("pty_exec", exec_args),
            (json::Value{{"error", "This terminal is still running a command from a document."}}));
  std::string text;
  ASSERT_TRUE(t.until([&] {
    text.clear();
    for (const auto& event : t.events) {
      if (event["event"] == "pty-output") text += event["payload"]["data"].get<std::string>();
    }
    return text.find(m + ":1\r\n") != std::string::npos;
  }));
  // Seen: the terminal takes the next document command; Ctrl-C withdraws it and says so.
  json::Value second = t.call("pty_exec", exec_args);
  ASSERT_TRUE(second.contains("ok"));
  // Once the shell has read the whole line: bash keeps a line it was still reading at an
  // interrupt and joins the next input to it.
  const std::string echoed = second["ok"].get<std::string>() + ":$?\"";
  ASSERT_TRUE(t.until([&] { return t.channels[4].find(echoed) != std::string::npos; })) << t.channels[4];
  t.write("pty-d", "sleep 30\x03");
  ASSERT_TRUE(t.until([&] {
    for (const auto& event : t.events) {
      if (event["event"] == "pty-exec-interrupted") return true;
    }
    return false;
  }));
  for (const auto& event : t.events) {
    if (event["event"] == "pty-exec-interrupted") {
      EXPECT_EQ(event["payload"], (json::Value{{"id", "pty-d"}, {"markers", {second["ok"]}}}));
    }
  }
  EXPECT_EQ(t.call("pty_exec", "{\"id\":\"pty-none\",\"cmd\":\"sleep 2; false\",\"source\":" + document_source() + "}"),
            (json::Value{{"error", "PTY session not found"}}));
  const std::string script_args =
      "{\"id\":\"pty-d\",\"cmd\":\"false\",\"script\":true,\"language\":\"sh\",\"source\":" + document_source() + "}";
  EXPECT_TRUE(t.call("pty_exec", script_args).contains("error"));
  // Typed once the prompt is back, as a user would: input typed while the shell is still
  // recovering from the interrupt can be dropped by the shell itself.
  ASSERT_TRUE(t.until([&] {
    const std::string& out = t.channels[4];
    const std::size_t interrupt = out.rfind("^C");
    if (interrupt == std::string::npos) return false;
    const std::string after = out.substr(interrupt);
    return after.find("\x1b[?2004h") != std::string::npos || after.ends_with("# ") || after.ends_with("$ ");
  })) << t.channels[4];
  // The size limit is inclusive; the terminal swallows the bytes without echoing them.
  // A paste before the shell has run stty would meet the line discipline's full line buffer.
  t.write("pty-d", " stty raw -echo; printf 'RAW%s\\n' READY; cat > /dev/null\n");
  ASSERT_TRUE(t.until([&] { return t.channels[4].find("RAWREADY") != std::string::npos; })) << t.channels[4];
  EXPECT_EQ(t.call("pty_write", json::Value{{"id", "pty-d"}, {"data", std::string(1'048'577, ' ')}}.dump()),
            (json::Value{{"error", "input too large"}}));
  EXPECT_EQ(t.call("pty_write", json::Value{{"id", "pty-d"}, {"data", std::string(1'048'576, 'x')}}.dump()), kNull);
}

// The completions a document command's marker got in the page's output, in order: the status
// each one carries.
std::vector<std::string> completions(const std::vector<json::Value>& events, const std::string& marker) {
  std::string text;
  for (const auto& event : events) {
    if (event["event"] == "pty-output") text += event["payload"]["data"].get<std::string>();
  }
  std::vector<std::string> found;
  const std::regex completion(marker + ":(-?[0-9]+)\r\n");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), completion); it != std::sregex_iterator(); ++it) {
    found.push_back((*it)[1]);
  }
  return found;
}

std::string doc_of(const std::vector<std::string>& commands) {
  std::string doc = "# t\n";
  for (const auto& cmd : commands) doc += "\n```sh {run=inline}\n" + cmd + "\n```\n";
  return doc;
}

json::Value exec_in(Terminals& t, const std::string& id, const std::string& cmd, const std::string& doc) {
  const json::Value source{{"kind", "document"}, {"content", doc}, {"signature", nullptr}, {"grant", nullptr}};
  return t.call("pty_exec", json::Value{{"id", id}, {"cmd", cmd}, {"source", source}}.dump());
}

// The command is one whole input to the shell: whatever it ends in or leaves open, the shell
// prints the completion once it has ended, with its status, and the terminal takes the next
// document command. A comment, an "&", an unclosed quote or a here-document end with the
// command's text, a "}" closes nothing of what was typed around it, and history expansion
// leaves the reviewed text as it is.
TEST(Terminals, CommandsEndingInACommentOrAnAmpersandCompleteTheirMarkers) {
  struct Case {
    std::string cmd;
    std::string status;
    std::string output;  // shown before the completion
  };
  const std::vector<Case> cases = {
      {"echo x # a comment", "0", "x\r\n"},
      {"sleep 0.2 &", "0", ""},
      {"echo it''s \"a!!b\" 'c'; false", "1", "its a!!b c\r\n"},
      {"echo \"unclosed", "2", ""},
      {"cat <<EOF", "0", ""},
      {"echo closed; }", "2", ""},
  };
  std::vector<std::string> commands;
  for (const auto& c : cases) commands.push_back(c.cmd);
  const std::string doc = doc_of(commands);
  Terminals t;
  ASSERT_EQ(t.call("pty_spawn", spawn_args("pty-m", 5)), kNull);
  ASSERT_EQ(t.call("trust_record", json::Value{{"content", doc}}.dump()), kNull);
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.cmd);
      const std::size_t seen = t.channels[5].size();
      json::Value marker = exec_in(t, "pty-m", c.cmd, doc);
      ASSERT_TRUE(marker.contains("ok")) << marker.dump();
      const std::string m = marker["ok"];
      ASSERT_TRUE(t.until([&] { return !completions(t.events, m).empty(); })) << "marker never completed\n"
                                                                              << t.channels[5].substr(seen);
      EXPECT_EQ(completions(t.events, m), std::vector<std::string>{c.status}) << t.channels[5].substr(seen);
      // The channel's bytes follow the event that saw the completion.
      const std::string shown = c.output + m + ":" + c.status + "\r\n";
      EXPECT_TRUE(t.until([&] { return t.channels[5].find(shown, seen) != std::string::npos; }))
          << t.channels[5].substr(seen);
    }
  }
}

// What a document command reads from the terminal is what the user types after it: the echo of
// its marker is never left for it, and an inner shell it starts never prints a completion.
TEST(Terminals, ADocumentCommandReadsOnlyWhatTheUserTypes) {
  testing::TempDir files;
  const auto file = files / "first-line.txt";
  const std::string head = "head -n 1 > '" + file.string() + "'";
  const std::vector<std::string> commands = {head, "read x", "sh"};
  const std::string doc = doc_of(commands);
  Terminals t;
  ASSERT_EQ(t.call("pty_spawn", spawn_args("pty-u", 3)), kNull);
  ASSERT_EQ(t.call("trust_record", json::Value{{"content", doc}}.dump()), kNull);
  auto finished = [&](const std::string& m) {
    return t.until([&] { return !completions(t.events, m).empty(); });
  };

  // The file gets the line the user typed, and nothing of what pty_exec typed.
  json::Value marker = exec_in(t, "pty-u", head, doc);
  ASSERT_TRUE(marker.contains("ok")) << marker.dump();
  t.write("pty-u", "typed by the user\n");
  ASSERT_TRUE(finished(marker["ok"])) << t.channels[3];
  EXPECT_EQ(completions(t.events, marker["ok"]), std::vector<std::string>{"0"});
  EXPECT_EQ(testing::read_file(file), "typed by the user\n");

  // `read` takes the user's line; the shell still holds it afterwards.
  marker = exec_in(t, "pty-u", "read x", doc);
  ASSERT_TRUE(marker.contains("ok")) << marker.dump();
  t.write("pty-u", "from the keyboard\n");
  ASSERT_TRUE(finished(marker["ok"])) << t.channels[3];
  EXPECT_EQ(completions(t.events, marker["ok"]), std::vector<std::string>{"0"});
  t.write("pty-u", " echo \"x=[$x]\"\n");
  ASSERT_TRUE(t.until([&] { return t.channels[3].find("x=[from the keyboard]\r\n") != std::string::npos; }))
      << t.channels[3];

  // An inner shell runs what the user types and prints no completion; the terminal stays busy
  // until it ends, and the outer shell's completion carries its status.
  marker = exec_in(t, "pty-u", "sh", doc);
  ASSERT_TRUE(marker.contains("ok")) << marker.dump();
  const std::string m = marker["ok"];
  t.write("pty-u", "echo inner-$((6*7))\n");
  ASSERT_TRUE(t.until([&] { return t.channels[3].find("inner-42\r\n") != std::string::npos; })) << t.channels[3];
  t.drain();
  EXPECT_TRUE(completions(t.events, m).empty()) << t.channels[3];
  EXPECT_EQ(exec_in(t, "pty-u", "read x", doc),
            (json::Value{{"error", "This terminal is still running a command from a document."}}));
  t.write("pty-u", "exit 7\n");
  ASSERT_TRUE(finished(m)) << t.channels[3];
  EXPECT_EQ(completions(t.events, m), std::vector<std::string>{"7"}) << t.channels[3];
}

}  // namespace
}  // namespace torvane

namespace torvane {
namespace {

class RemoteTerminal : public testing::SshdTest {
 protected:
  // Host keys go to the test's own file unless `flags` name others (ssh reads the account's
  // home, whatever HOME says).
  std::string spawn_ssh_args(const std::string& id, int channel, const std::string& flags = "") {
    SshProfile p = profile("key");
    p.ssh_flags = "-o BatchMode=yes -o IdentitiesOnly=yes " +
                  (flags.empty() ? "-o UserKnownHostsFile=" + (dir / "terminal_known_hosts").string() : flags);
    return json::Value{{"id", id},
                       {"profile", json::read_value(json::write_compact(ssh_profile_to_json(p))).value()},
                       {"cols", 80},
                       {"rows", 24},
                       {"onOutput", "__CHANNEL__:" + std::to_string(channel)}}
        .dump();
  }
  static std::optional<int> exit_code(const std::vector<json::Value>& events, const std::string& id) {
    for (const auto& event : events) {
      if (event["event"] == "pty-exit" && event["payload"]["id"] == id) return event["payload"]["code"].get<int>();
    }
    return std::nullopt;
  }
};

TEST_F(RemoteTerminal, ExitsWithTheRemoteCode) {
  start();
  Terminals t;
  ASSERT_EQ(t.call("pty_spawn_ssh", spawn_ssh_args("pty-r", 8)), kNull);
  t.write("pty-r", "echo remote-$((40+2)); exit 5\n");
  ASSERT_TRUE(t.until([&] { return has_exit(t.events, "pty-r"); })) << t.channels[8];
  EXPECT_NE(t.channels[8].find("remote-42"), std::string::npos) << t.channels[8];
  EXPECT_EQ(exit_code(t.events, "pty-r"), 5);
}

// A remote program that never reads: once the remote terminal, the connection's window and
// the buffers between are full, the pastes wait for a peer that never takes them. The driver's
// quit ends them and the driver.
TEST_F(RemoteTerminal, TheQuitEndsPastesIntoARemoteThatNeverReads) {
  start();
  Terminals t;
  ASSERT_EQ(t.call("pty_spawn_ssh", spawn_ssh_args("pty-n", 3)), kNull);
  t.write("pty-n", "echo rea''dy; exec sleep 600\n");
  ASSERT_TRUE(t.until([&] { return t.channels[3].find("ready") != std::string::npos; })) << t.channels[3];
  for (int i = 0; i < 8; ++i) t.send("pty_write", json::Value{{"id", "pty-n"}, {"data", paste_lines()}}.dump());
  t.drain(2s);
  t.send_line(R"({"quit":true})");
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (!t.driver_ended() && std::chrono::steady_clock::now() < end) t.next(1s);
  EXPECT_TRUE(t.driver_ended()) << "the driver still waits for the pastes";
}

// The terminal's ssh reads the known-hosts files the user's configuration names: one that
// lists the host with another key stops the terminal, as it stops ssh run by hand, and one
// with the host's key lets it in with nothing learned.
TEST_F(RemoteTerminal, TheUsersOwnKnownHostsFilesStand) {
  keygen("ed25519", dir / "impostor");
  start();
  const std::string name = "[127.0.0.1]:" + std::to_string(port);
  auto line_of = [&](const std::string& key) {
    const std::string text = testing::read_file(dir / (key + ".pub"));
    return name + " " + text.substr(0, text.find(' ', text.find(' ') + 1)) + "\n";
  };
  const auto managed = dir / "managed_known_hosts", own = dir / "own_known_hosts";
  testing::write_file(dir / "ssh_config", "Host *\n  GlobalKnownHostsFile " + managed.string() +
                                              "\n  UserKnownHostsFile " + own.string() + "\n");
  const std::string flags = "-F " + (dir / "ssh_config").string();
  Terminals t;

  testing::write_file(managed, line_of("impostor"));
  ASSERT_EQ(t.call("pty_spawn_ssh", spawn_ssh_args("pty-c", 2, flags)), kNull);
  ASSERT_TRUE(t.until([&] { return has_exit(t.events, "pty-c"); })) << t.channels[2];
  EXPECT_EQ(exit_code(t.events, "pty-c"), 255);
  EXPECT_NE(t.channels[2].find("Host key verification failed"), std::string::npos) << t.channels[2];
  EXPECT_FALSE(std::filesystem::exists(own));

  testing::write_file(managed, line_of("host_ed25519"));
  ASSERT_EQ(t.call("pty_spawn_ssh", spawn_ssh_args("pty-k", 1, flags)), kNull);
  t.write("pty-k", "exit 0\n");
  ASSERT_TRUE(t.until([&] { return has_exit(t.events, "pty-k"); })) << t.channels[1];
  EXPECT_EQ(exit_code(t.events, "pty-k"), 0) << t.channels[1];
  EXPECT_FALSE(std::filesystem::exists(own));
}

}  // namespace
}  // namespace torvane
