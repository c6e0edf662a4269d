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
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <exception>
#include <new>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/startup.h"
#include "cmd/pty/pty_state.h"
#include "core/app_paths.h"
#include "platform/instance/single_instance.h"
#include "util/secret_wipe.h"
#include "platform/shell/recording_shell.h"
#include "util/base64.h"
#include "util/json.h"
#include "util/json_write.h"

namespace {

using namespace torvane;

std::mutex out_mutex;

// Writes all of `parts` (changing them); the caller holds out_mutex.
void write_all(iovec* next, int count) {
  while (count > 0) {
    ssize_t written = ::writev(STDOUT_FILENO, next, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // the reader has gone; nothing is left to tell
    }
    auto left = static_cast<std::size_t>(written);
    while (count > 0 && left >= next->iov_len) {
      left -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + left;
      next->iov_len -= left;
    }
  }
}

// One output line as pieces written with a single writev, so a large reply goes out without
// being copied into an envelope first, and lines of several threads never interleave.
void write_line(std::initializer_list<std::string_view> pieces) {
  iovec parts[8];
  int count = 0;
  for (std::string_view piece : pieces) {
    if (!piece.empty()) parts[count++] = iovec{const_cast<char*>(piece.data()), piece.size()};
  }
  parts[count++] = iovec{const_cast<char*>("\n"), 1};
  std::lock_guard lock(out_mutex);
  write_all(parts, count);
}

// A raw-bytes reply as {"bytes": BASE64}, encoded and written block by block under the output
// lock: the line stays whole without a second copy of a large body in memory.
void write_bytes_line(std::string_view bytes) {
  constexpr std::size_t kBlock = 3 << 18;
  std::string encoded;
  encoded.reserve(std::min(bytes.size(), kBlock) / 3 * 4 + 16);
  std::lock_guard lock(out_mutex);
  encoded = "{\"bytes\":\"";
  do {
    const std::string_view block = bytes.substr(0, kBlock);
    bytes.remove_prefix(block.size());
    append_base64(encoded, block);
    if (bytes.empty()) encoded += "\"}\n";
    iovec part{encoded.data(), encoded.size()};
    write_all(&part, 1);
    encoded.clear();
  } while (!bytes.empty());
}

void print_line(std::string_view line) { write_line({line}); }

std::string json_text(std::string_view text) {
  std::string out;
  json::append_json_string(out, text);
  return out;
}

std::string error_line(std::string_view text) {
  std::string line = "{\"error\":";
  json::append_json_string(line, text);
  line += '}';
  return line;
}

void print_error(std::string_view text) { print_line(error_line(text)); }

void print_reply(const Reply& reply) {
  switch (reply.kind) {
    case Reply::Kind::Json:
      write_line({"{\"ok\":", reply.data, "}"});
      return;
    case Reply::Kind::Bytes:
      write_bytes_line(reply.data);
      return;
    case Reply::Kind::Failure:
      print_error(reply.data);
      return;
  }
}

// Lines of standard input, read with read(2) into one buffer that grows to the longest line.
class LineReader {
 public:
  // The next line without its newline (a last line may lack one), or nothing at the end.
  std::optional<std::string_view> next() {
    std::size_t searched = begin_;
    for (;;) {
      const void* found = end_ > searched ? std::memchr(buffer_.get() + searched, '\n', end_ - searched) : nullptr;
      if (found) {
        const auto at = static_cast<std::size_t>(static_cast<const char*>(found) - buffer_.get());
        std::string_view line(buffer_.get() + begin_, at - begin_);
        begin_ = at + 1;
        dropped_ = dropping_;
        dropping_ = false;
        return dropped_ ? std::string_view() : line;
      }
      if (eof_) {
        dropped_ = dropping_;
        dropping_ = false;
        if (dropped_) return std::string_view();
        if (begin_ == end_) return std::nullopt;
        std::string_view line(buffer_.get() + begin_, end_ - begin_);
        begin_ = end_;
        return line;
      }
      if (dropping_) begin_ = end_ = 0;  // a dropped line's bytes are not kept
      const std::size_t searched_bytes = end_ - begin_;
      fill();
      searched = begin_ + searched_bytes;
    }
  }

  // Overwrites the last line given, which lies in the reader's own buffer, once read: its
  // command's data is secret.
  void wipe(std::string_view line) { wipe_secret(const_cast<char*>(line.data()), line.size()); }

  // Whether the line just given stands for one too long to hold in memory, which was read
  // through and dropped.
  bool dropped() const { return dropped_; }

 private:
  static constexpr std::size_t kChunk = 1 << 16;

  // Moves the unread bytes to the front, grows the buffer when they fill most of it, and reads
  // what is there.
  void fill() {
    const std::size_t unread = end_ - begin_;
    if (capacity_ - unread < kChunk) {
      const std::size_t grown = std::max(capacity_ * 2, unread + kChunk);
      std::unique_ptr<char[]> bigger;
      try {
        bigger = std::make_unique_for_overwrite<char[]>(grown);
      } catch (const std::bad_alloc&) {
        // The line cannot be held: it is read through to its end and answered as dropped.
        dropping_ = true;
        begin_ = end_ = 0;
        read_more();
        return;
      }
      if (unread > 0) std::memcpy(bigger.get(), buffer_.get() + begin_, unread);
      buffer_ = std::move(bigger);
      capacity_ = grown;
    } else if (begin_ > 0 && unread > 0) {
      std::memmove(buffer_.get(), buffer_.get() + begin_, unread);
    }
    begin_ = 0;
    end_ = unread;
    read_more();
  }

  void read_more() {
    ssize_t got;
    do {
      got = ::read(STDIN_FILENO, buffer_.get() + end_, capacity_ - end_);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
      eof_ = true;
    } else {
      end_ += static_cast<std::size_t>(got);
    }
  }

  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  bool dropping_ = false;
  bool dropped_ = false;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
};

class EventLedger {
 public:
  void seen(const std::string& name) {
    {
      std::lock_guard lock(mutex_);
      ++counts_[name];
    }
    changed_.notify_all();
  }
  bool wait(const std::string& name, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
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

// Hands the command to the dispatcher; `answered` gets its reply, or the not-found text.
void start_command(App& app, RecordingShell& shell, const std::string& name, Body body,
                   std::function<void(Reply)> answered) {
  auto sink = std::make_shared<std::function<void(Reply)>>(std::move(answered));
  Invocation invocation{name, std::move(body), Responder([sink](Reply reply) { (*sink)(std::move(reply)); })};
  bool taken = false;
  shell.run_on_ui([&] { taken = app.dispatcher.invoke_handler(std::move(invocation)); });
  if (!taken) (*sink)(Reply::failure(command_not_found_text(name)));
}

Reply invoke(App& app, RecordingShell& shell, const std::string& name, Body body) {
  auto replied = std::make_shared<std::promise<Reply>>();
  auto future = replied->get_future();
  start_command(app, shell, name, std::move(body), [replied](Reply reply) { replied->set_value(std::move(reply)); });
  return future.get();
}

// One line read, waiting for its turn.
struct DriverItem {
  enum class Kind { Print, Dialog, Wait, Command, End };
  Kind kind = Kind::End;
  std::string text;  // the line printed, the answer, the event or the command's name
  std::chrono::milliseconds timeout{0};
  Body body;
};

// Runs the lines in order on a thread of its own, so that the input is read while a command
// waits. While a peer-paced command waits, the signal commands queued run at once, ahead of the
// ordinary lines queued before them (a kill must not wait behind a line that waits for the paste).
class LineRunner {
 public:
  LineRunner(App& app, RecordingShell& shell, EventLedger& ledger)
      : app_(app), shell_(shell), ledger_(ledger), thread_([this] { run(); }) {}
  ~LineRunner() { finish(); }
  LineRunner(const LineRunner&) = delete;
  LineRunner& operator=(const LineRunner&) = delete;

  // Waits while many lines are queued, so the input is not read far ahead of the work. A
  // signal never waits for room: it may be what frees the line that holds the queue up.
  void push(DriverItem item) {
    std::unique_lock lock(mutex_);
    if (!is_signal(item)) room_.wait(lock, [&] { return queue_.size() < kQueued; });
    queue_.push_back(std::move(item));
    changed_.notify_all();
  }
  // Runs what is queued and ends the thread.
  void finish() {
    if (!thread_.joinable()) return;
    push(DriverItem{});
    thread_.join();
  }

 private:
  static constexpr std::size_t kQueued = 256;

  DriverItem take(std::unique_lock<std::mutex>& lock) {
    changed_.wait(lock, [&] { return !queue_.empty(); });
    DriverItem item = std::move(queue_.front());
    queue_.pop_front();
    room_.notify_all();
    return item;
  }

  bool is_signal(const DriverItem& item) const {
    return item.kind == DriverItem::Kind::Command && app_.dispatcher.pacing(item.text) == CommandRow::Pacing::Signal;
  }

  // The first signal queued, however many ordinary lines wait before it; they keep their order.
  std::deque<DriverItem>::iterator queued_signal() {
    return std::find_if(queue_.begin(), queue_.end(), [this](const DriverItem& item) { return is_signal(item); });
  }

  void run_command(DriverItem& item) {
    if (app_.dispatcher.pacing(item.text) != CommandRow::Pacing::PeerPaced) {
      print_reply(invoke(app_, shell_, item.text, std::move(item.body)));
      return;
    }
    std::optional<Reply> reply;  // under mutex_
    start_command(app_, shell_, item.text, std::move(item.body), [this, &reply](Reply answer) {
      std::lock_guard lock(mutex_);
      reply = std::move(answer);
      changed_.notify_all();
    });
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return reply || queued_signal() != queue_.end(); });
      if (reply) break;
      auto at = queued_signal();
      DriverItem signal = std::move(*at);
      queue_.erase(at);
      room_.notify_all();
      lock.unlock();
      print_reply(invoke(app_, shell_, signal.text, std::move(signal.body)));
      lock.lock();
    }
    Reply answer = std::move(*reply);
    lock.unlock();
    print_reply(answer);
  }

  void run() {
    for (;;) {
      DriverItem item;
      {
        std::unique_lock lock(mutex_);
        item = take(lock);
      }
      switch (item.kind) {
        case DriverItem::Kind::End:
          return;
        case DriverItem::Kind::Print:
          print_line(item.text);
          break;
        case DriverItem::Kind::Dialog:
          shell_.queue_dialog_answer(item.text);
          break;
        case DriverItem::Kind::Wait:
          if (!ledger_.wait(item.text, item.timeout)) print_error("timed out waiting for " + item.text);
          break;
        case DriverItem::Kind::Command:
          run_command(item);
          break;
      }
    }
  }

  App& app_;
  RecordingShell& shell_;
  EventLedger& ledger_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::condition_variable room_;
  std::deque<DriverItem> queue_;
  std::thread thread_;  // last: it starts once the rest is in place
};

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
    Reply reply = invoke(app, shell, argv[1], std::move(args));
    print_reply(reply);
    return finish(shell, *started, reply.kind == Reply::Kind::Failure ? 1 : 0);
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

// Pressure at start-up (a thread that cannot start, memory that cannot be had) ends with its
// message and exit 101, never an abort.
int main(int argc, char** argv) {
  torvane::take_file_size_limit_as_error();
  try {
    return driver_main(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fputs("torvane-cmd: out of memory\n", stderr);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "torvane-cmd: %s\n", error.what());
  }
  return 101;
}
