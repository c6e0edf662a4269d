// torvane-cmd: the command core with a recording shell and no display. It reads JSON lines
//   {"cmd": NAME, "args": {...}}        a command (or "bytes": BASE64 for a raw-bytes body)
//   {"dialog": LABEL}                   answers the next dialog by button label or role
//   {"wait": EVENT, "timeout_ms": N}    waits until EVENT has been emitted (once per wait)
//   {"quit": true}                      ends, as the end of input does
// Lines run in order, each after the one before has answered; the input is read on meanwhile,
// so that while a command that waits for the caller's signals runs (a terminal write waiting
// for its output to be acknowledged), the signals sent after it (`pty_ack`, `pty_kill`, ...)
// run at once, also ahead of ordinary lines queued before them. Once the input has ended no
// acknowledgement can come: the terminals' output then goes on without its credit window, and
// a terminal write that the terminal takes nothing of for a second ends there. The driver
// prints one JSON line per reply ({"ok": VALUE}, {"bytes": BASE64}, {"error": TEXT}),
// event ({"event": NAME, "payload": VALUE}), channel send ({"channel": ID, "bytes": BASE64})
// and shown dialog ({"dialog": {...}}). With arguments, `torvane-cmd NAME 'ARGS-JSON'` runs one
// command and exits.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "app/startup.h"
#include "cmd/pty/pty_state.h"
#include "core/app_paths.h"
#include "main/driver/event_ledger.h"
#include "main/driver/line_reader.h"
#include "main/driver/line_runner.h"
#include "main/driver/output.h"
#include "platform/instance/single_instance.h"
#include "platform/shell/recording_shell.h"
#include "util/base64.h"
#include "util/json.h"
#include "util/json_write.h"
#include "util/secret_wipe.h"

namespace torvane::driver {
namespace {

const char* kind_name(MessageKind kind) {
  switch (kind) {
    case MessageKind::Info: return "info";
    case MessageKind::Warning: return "warning";
    case MessageKind::Error: return "error";
  }
  return "info";
}

// The final exit's clean-up, after the UI loop's end as in the desktop program (a dialog asked
// for from then on is answered none), and the application taken down; the caller then returns
// the code from main, so static destruction runs.
int finish(RecordingShell& shell, std::unique_ptr<App>& app, int code) {
  shell.end_ui_loop();
  on_final_exit(*app);
  std::fflush(stdout);
  std::fflush(stderr);
  return end_app(std::move(app), code);
}

// A command line as the driver reads it: its own members as a generic value, and "args" (the
// last of that name, as a generic value keeps it) as its part of the line's tree, which the
// command reads without a value built for each of its members.
struct DriverLine {
  json::Value request = json::Value::object();
  std::optional<json::Node> args;
};

DriverLine split_driver_line(const json::Node& line) {
  DriverLine read;
  for (const json::Member& member : line.members) {
    if (member.key == "args") continue;
    read.request[std::string(member.key)] = json::value_from_node(member.value);
  }
  if (const json::Node* args = json::last_member(line, "args")) read.args = json::share_part(line, *args);
  return read;
}

int driver_main(int argc, char** argv) {
  // Before any thread starts: the runs and terminals hand the environment on to their children.
  leave_out_foreign_runtime_folder();
  RecordingShell shell(RecordingShell::History::None);
  EventLedger ledger;
  shell.set_observer(RecordingShell::Observer{
      .event =
          [&](const RecordingShell::Event& event) {
            write_line({"{\"event\":", json_text(event.name), ",\"payload\":", event.payload, "}"});
            ledger.seen(event.name);
          },
      .channel =
          [](const RecordingShell::ChannelSend& send) {
            std::string line = "{\"channel\":" + std::to_string(send.channel) + ",\"bytes\":\"";
            append_base64(line, send.bytes);
            line += "\"}";
            print_line(line);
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
  const HomeFolder home = HomeFolder::from_environment();
  auto prepared = prepare_data_folder(home);
  if (!prepared) {
    std::fprintf(stderr, "%s\n", prepared.error().message.c_str());
    return 101;
  }
  const auto& data_dir = prepared->path();
  SingleInstance guard;
  auto folder = prepared->descriptor(false);
  auto taken = folder ? guard.take_quietly(*folder) : Result<bool>(std::unexpected(folder.error()));
  if (!taken || !*taken) {
    std::fprintf(stderr, "torvane-cmd: %s\n",
                 taken ? data_folder_held_text(data_dir).c_str()
                       : ("cannot take the data folder guard: " + taken.error().message).c_str());
    return 3;
  }

  auto started = start_app(*prepared, home, shell, nullptr, nullptr);
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().message.c_str());
    return 101;
  }
  App& app = **started;

  if (argc >= 2) {
    json::Value args = json::Value::object();
    if (argc >= 3) {
      // A secret command's arguments are wiped from the process's own copy once read.
      const bool secret = app.dispatcher.is_secret(argv[1]);
      auto parsed = secret ? json::read_secret_value(argv[2]) : json::read_value(argv[2]);
      if (secret) wipe_secret(argv[2], std::strlen(argv[2]));
      if (!parsed) {
        print_error("bad arguments: " + parsed.error().placed_text());
        return finish(shell, *started, 2);
      }
      args = std::move(*parsed);
    }
    // A secret reply wipes its text when it goes, after printing.
    const Reply::Kind kind = run_printed(app, shell, argv[1], std::move(args));
    return finish(shell, *started, kind == Reply::Kind::Failure ? 1 : 0);
  }

  LineReader input;
  LineRunner runner(app, shell, ledger);
  auto print_in_turn = [&](std::string line) {
    runner.push(DriverItem{.kind = DriverItem::Kind::Print, .text = std::move(line)});
  };
  while (auto next = input.next()) {
    std::string_view line = *next;
    if (input.dropped()) {
      print_in_turn(error_line("bad driver line: too long to hold in memory"));
      continue;
    }
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    Result<json::Node> parsed;
    try {
      parsed = json::read_node(line);
    } catch (const std::bad_alloc&) {
      print_in_turn(error_line("bad driver line: too long to hold in memory"));
      continue;
    }
    if (!parsed || parsed->kind != json::Kind::Object) {
      print_in_turn(error_line("bad driver line: " + (parsed ? std::string("not an object") : parsed.error().placed_text())));
      continue;
    }
    DriverLine read = split_driver_line(*parsed);
    json::Value& request = read.request;
    if (request.contains("quit")) break;
    if (auto it = request.find("dialog"); it != request.end() && it->is_string()) {
      runner.push(DriverItem{.kind = DriverItem::Kind::Dialog, .text = it->get<std::string>()});
      continue;
    }
    if (auto it = request.find("wait"); it != request.end() && it->is_string()) {
      runner.push(DriverItem{.kind = DriverItem::Kind::Wait,
                             .text = it->get<std::string>(),
                             .timeout = std::chrono::milliseconds(request.value("timeout_ms", 30000))});
      continue;
    }
    auto command = request.find("cmd");
    if (command == request.end() || !command->is_string()) {
      print_in_turn(error_line("bad driver line: expected cmd, dialog, wait or quit"));
      continue;
    }
    if (app.dispatcher.is_secret(command->get_ref<const std::string&>())) input.wipe(line);
    // Kept as its part of the line's tree, not copied: a large argument is held once.
    Body body = json::Value::object();
    if (read.args) body = std::move(*read.args);
    if (auto bytes = request.find("bytes"); bytes != request.end() && bytes->is_string()) {
      auto decoded = base64_decode(bytes->get<std::string>());
      if (!decoded) {
        print_in_turn(error_line("bad driver line: " + decoded.error().message));
        continue;
      }
      body = RawBytes{std::move(*decoded)};
    }
    runner.push(DriverItem{.kind = DriverItem::Kind::Command, .text = command->get<std::string>(), .body = std::move(body)});
  }
  // No acknowledgement can come now: a terminal write still waiting for one would wait for ever,
  // and so would one into a terminal that reads nothing more (a stopped reader, a remote that
  // never reads).
  waive_output_credit(app.pty);
  bound_input_waits(app.pty);
  runner.finish();
  return finish(shell, *started, 0);
}

}  // namespace
}  // namespace torvane::driver

// Pressure at start-up (a thread that cannot start, memory that cannot be had) ends with its
// message and exit 101, never an abort.
int main(int argc, char** argv) {
  torvane::take_file_size_limit_as_error();
  try {
    return torvane::driver::driver_main(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fputs("torvane-cmd: out of memory\n", stderr);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "torvane-cmd: %s\n", error.what());
  }
  return 101;
}
