// torvane-cmd: the command core with a recording shell and no display. It reads JSON lines
//   {"cmd": NAME, "args": {...}}        a command (or "bytes": BASE64 for a raw-bytes body)
//   {"dialog": LABEL}                   answers the next dialog by button label or role
//   {"wait": EVENT, "timeout_ms": N}    waits until EVENT has been emitted (once per wait)
//   {"quit": true}                      ends, as the end of input does
// and prints one JSON line per reply ({"ok": VALUE}, {"bytes": BASE64}, {"error": TEXT}),
// event ({"event": NAME, "payload": VALUE}), channel send ({"channel": ID, "bytes": BASE64})
// and shown dialog ({"dialog": {...}}). With arguments, `torvane-cmd NAME 'ARGS-JSON'` runs one
// command and exits.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <string>

#include "app/startup.h"
#include "core/app_paths.h"
#include "platform/instance/single_instance.h"
#include "platform/shell/recording_shell.h"
#include "util/base64.h"
#include "util/json.h"
#include "util/json_write.h"

namespace {

using namespace torvane;

// Feeds commands from the argument list or from standard input to the app and prints what comes
// back as JSON lines on standard output. main hooks its observers into the shell, takes the data
// folder guard, starts the app and then runs one command or loops over lines. Each command passes
// through invoke, which hands it to the dispatcher on the shell's UI thread and blocks until the
// reply is there. Events reach EventLedger from the observer, and a wait line takes them out
// again. Replies, events, channel sends and dialogs share one stream, so they all go through
// print_line, under this mutex.
std::mutex out_mutex;

// Text, newline and flush happen under one lock, so lines of different threads can't mix and a
// program reading a pipe gets each line at once. The line itself must hold no raw newline.
void print_line(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string json_text(std::string_view text) {
  std::string out;
  json::append_json_string(out, text);
  return out;
}

// Json data is spliced in as it stands, so it must already be JSON text; bytes and failure texts
// are encoded and quoted here.
std::string reply_line(const Reply& reply) {
  switch (reply.kind) {
    case Reply::Kind::Json: return "{\"ok\":" + reply.data + "}";
    case Reply::Kind::Bytes: return "{\"bytes\":" + json_text(base64_encode(reply.data)) + "}";
    case Reply::Kind::Failure: return "{\"error\":" + json_text(reply.data) + "}";
  }
  return {};
}

// Counts the events that no wait has used up yet, by name. An event seen before its wait still
// satisfies it: after two of one name, two waits return at once and a third blocks.
class EventLedger {
 public:
  void seen(const std::string& name) {
    {
      std::lock_guard lock(mutex_);
      ++counts_[name];
    }
    // Notified once the inner block has released the mutex, so a woken waiter doesn't run straight
    // into a held lock.
    changed_.notify_all();
  }
  bool wait(const std::string& name, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The predicate is checked before sleeping and after each wake-up. On a timeout the count
    // stays as it is, so an event that comes late is left for a later wait.
    if (!changed_.wait_for(lock, timeout, [&] { return counts_[name] > 0; })) return false;
    --counts_[name];
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, int> counts_;
};

const char* kind_name(MessageKind kind) {
  switch (kind) {
    case MessageKind::Info: return "info";
    case MessageKind::Warning: return "warning";
    case MessageKind::Error: return "error";
  }
  return "info";
}

// Turns the dispatcher's callback reply into a blocking call. There is no time limit: a command
// that was taken has to answer before this returns.
Reply invoke(App& app, RecordingShell& shell, std::string name, Body body) {
  std::promise<Reply> replied;
  auto future = replied.get_future();
  // std::promise can't be copied; holding it by shared_ptr makes the lambda copyable. It may be
  // fulfilled once only, as a second set_value throws.
  auto promise = std::make_shared<std::promise<Reply>>(std::move(replied));
  Invocation invocation{name, std::move(body), Responder([promise](Reply reply) {
                          promise->set_value(std::move(reply));
                        })};
  bool taken = false;
  // `taken` is written by reference and read on the next line, which relies on run_on_ui returning
  // after the work has run.
  shell.run_on_ui([&] { taken = app.dispatcher.invoke_handler(std::move(invocation)); });
  // Must come before future.get(): nobody will answer a command that wasn't taken. The text needs
  // `name`, which is why it was copied into the invocation and not moved.
  if (!taken) return Reply::failure(command_not_found_text(name));
  return future.get();
}

// _exit skips static destructors, atexit handlers and the flushing of stdio, hence the flushes by
// hand, placed after on_final_exit so that they cover its output too.
[[noreturn]] void finish(App& app, int code) {
  on_final_exit(app);
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

}  // namespace

// Exit codes: 3 when the data folder guard isn't obtained, 101 when the app fails to start, 2 for
// unreadable ARGS-JSON, 1 when the single command replies with a failure, otherwise 0.
int main(int argc, char** argv) {
  RecordingShell shell;
  EventLedger ledger;
  // Set before start_app, so that events emitted during start-up are printed and counted as well.
  shell.set_observer(RecordingShell::Observer{
      .event =
          [&](const RecordingShell::Event& event) {
            print_line("{\"event\":" + json_text(event.name) + ",\"payload\":" + event.payload + "}");
            // Counted after printing, so the event's line is out before a wait for it can return.
            ledger.seen(event.name);
          },
      .channel =
          [](const RecordingShell::ChannelSend& send) {
            print_line("{\"channel\":" + std::to_string(send.channel) +
                       ",\"bytes\":" + json_text(base64_encode(send.bytes)) + "}");
          },
      .dialog =
          [](const MessageDialog& dialog, const std::optional<std::string>& answer) {
            json::OrderedValue shown;
            shown["title"] = dialog.title;
            shown["text"] = dialog.text;
            shown["kind"] = kind_name(dialog.kind);
            shown["buttons"] = dialog.buttons;
            shown["answer"] = answer ? json::OrderedValue(*answer) : json::OrderedValue(nullptr);
            print_line("{\"dialog\":" + json::write_compact(shown) + "}");
          },
      .exit = {},
  });

  // The same guard as the desktop program's: two writers of one data folder lose each other's
  // saves (the trust marks, the session index).
  SingleInstance guard;
  const auto data_dir = app_data_dir();
  auto taken = guard.take_quietly(data_dir);
  // Two different refusals: an error while taking the guard, or a guard that someone else holds.
  if (!taken || !*taken) {
    std::fprintf(stderr, "torvane-cmd: %s\n",
                 taken ? ("another Torvane program is using the data folder " + data_dir.string() +
                          "; stop it or point APPDATA elsewhere").c_str()
                       : ("cannot take the data folder guard: " + taken.error().message).c_str());
    return 3;
  }

  auto started = start_app(shell, nullptr, nullptr);
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().message.c_str());
    return 101;
  }
  App& app = **started;

  if (argc >= 2) {
    json::Value args = json::Value::object();
    if (argc >= 3) {
      auto parsed = json::read_value(argv[2]);
      if (!parsed) {
        print_line("{\"error\":" + json_text("bad arguments: " + parsed.error().text()) + "}");
        finish(app, 2);
      }
      args = std::move(*parsed);
    }
    Reply reply = invoke(app, shell, argv[1], std::move(args));
    print_line(reply_line(reply));
    finish(app, reply.kind == Reply::Kind::Failure ? 1 : 0);
  }

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto parsed = json::read_value(line);
    if (!parsed || !parsed->is_object()) {
      print_line("{\"error\":" + json_text("bad driver line: " + (parsed ? std::string("not an object") : parsed.error().text())) + "}");
      continue;
    }
    const json::Value& request = *parsed;
    if (request.contains("quit")) break;
    // The answer has to be queued before the command that shows the dialog, because no further
    // line is read while invoke waits.
    if (auto it = request.find("dialog"); it != request.end() && it->is_string()) {
      shell.queue_dialog_answer(it->get<std::string>());
      continue;
    }
    if (auto it = request.find("wait"); it != request.end() && it->is_string()) {
      auto timeout = std::chrono::milliseconds(request.value("timeout_ms", 30000));
      std::string name = it->get<std::string>();
      if (!ledger.wait(name, timeout)) {
        print_line("{\"error\":" + json_text("timed out waiting for " + name) + "}");
      }
      continue;
    }
    auto command = request.find("cmd");
    if (command == request.end() || !command->is_string()) {
      print_line("{\"error\":" + json_text("bad driver line: expected cmd, dialog, wait or quit") + "}");
      continue;
    }
    Body body = request.value("args", json::Value::object());
    // "bytes" replaces "args" when a line has both.
    if (auto bytes = request.find("bytes"); bytes != request.end() && bytes->is_string()) {
      auto decoded = base64_decode(bytes->get<std::string>());
      if (!decoded) {
        print_line("{\"error\":" + json_text("bad driver line: " + decoded.error().message) + "}");
        continue;
      }
      body = RawBytes{std::move(*decoded)};
    }
    print_line(reply_line(invoke(app, shell, command->get<std::string>(), std::move(body))));
  }
  finish(app, 0);
}
