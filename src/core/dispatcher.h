// Every command of the page enters the dispatcher (on the UI thread, or from the thread where a
// shell parsed its body), is matched by its exact name and runs in its mode: inside the
// dispatcher, through its own handler on the UI thread, or as a task on the run time. The
// commands come as rows from the areas' tables.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_row.h"
#include "core/core.h"
#include "core/invocation.h"
#include "util/error.h"

namespace torvane {

class Dispatcher {
 public:
  explicit Dispatcher(Core& core) : core_(core) {}

  // Installs a row; a name installed twice is a programming error (std::logic_error).
  void add(CommandRow row);
  void add_rows(const CommandRows& rows);
  // Installs a row in place of the one of its name, if any: tests stand in for a command.
  void replace(CommandRow row);

  // False when no row takes the name: the invocation is dropped unanswered and the shell
  // replies "Command {name} not found". On the UI thread.
  bool invoke_handler(Invocation invocation);

  // The same from any other thread, for a shell that keeps its UI thread free: a task starts
  // from here; an inline or UI-thread command has its arguments decoded here and only its run
  // goes to the UI thread (`Shell::post_ui`), in posting order. A decoding failure is answered
  // at once. False, with the invocation left as it was, when no row takes the name.
  bool invoke_off_ui(Invocation& invocation);

  // For a caller that waits for each answer before it hands in the next command (the driver's
  // line runner): a task's body runs right here, on the calling thread, where a pool thread
  // would only make the caller wait for it; the reply is sent before this returns. False, with
  // the invocation left as it was, when the name's row is no task or there is none.
  bool invoke_task_here(Invocation& invocation);

  // The run time its tasks start on; a shell parses page bodies there too.
  Runtime& runtime() const { return core_.runtime; }

  bool has_handler(std::string_view name) const { return handlers_.contains(name); }
  // The row of the name carries secrets: a shell that kept the request's bytes wipes them.
  bool is_secret(std::string_view name) const;
  // How the row of the name stands to the commands sent around it (Ordered for none).
  CommandRow::Pacing pacing(std::string_view name) const;

  struct Served {
    std::string name;
    CommandMode mode;
    std::vector<std::string_view> path_args;  // as the row declared them
    std::vector<std::string_view> key_args;
  };
  // The names served, in byte order, with their modes.
  std::vector<Served> served() const;

 private:
  struct Entry {
    CommandMode mode;
    CommandBody body;
    CommandDecoder decode;
    TaskPool pool;
    bool secret;
    CommandRow::Pacing pacing;
    std::vector<std::string_view> path_args;
    std::vector<std::string_view> key_args;
  };
  static Entry entry_of(CommandRow row);

  Core& core_;
  std::map<std::string, Entry, std::less<>> handlers_;
};

// The text the shell replies for a name no row takes.
std::string command_not_found_text(std::string_view name);

}  // namespace torvane
