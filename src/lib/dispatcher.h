// Every command of the page enters `invoke_handler` on the UI thread, is matched by its exact
// name and runs in its mode: inside the dispatcher, through its own handler on the UI thread, or
// as a task on the run time.
#pragma once

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "lib/args.h"
#include "lib/core.h"
#include "lib/invocation.h"
#include "util/error.h"

namespace torvane {

enum class CommandMode {
  Inline,    // answered inside the dispatcher
  UiThread,  // its own handler, on the UI thread, before the dispatcher returns
  Task,      // started on the run time; the dispatcher returns at once
};

struct CommandName {
  std::string_view name;
  CommandMode mode;
};

// All commands of the page's interface with their modes.
std::span<const CommandName> command_names();

// Decodes its arguments from `Args` and gives the reply; an error's message is the failure text.
using CommandBody = std::function<Result<Reply>(Core&, Args&)>;

class Dispatcher {
 public:
  explicit Dispatcher(Core& core) : core_(core) {}

  // Installs the handler of a command of the interface; a name outside it is a programming
  // error (std::logic_error). A command without a handler is declined like an unknown name.
  void add(std::string_view name, CommandBody body);

  // False when no handler takes the name: the invocation is dropped unanswered and the shell
  // replies "Command {name} not found".
  bool invoke_handler(Invocation invocation);

  bool has_handler(std::string_view name) const { return handlers_.contains(std::string(name)); }

 private:
  struct Entry {
    CommandMode mode;
    CommandBody body;
  };
  Core& core_;
  std::map<std::string, Entry, std::less<>> handlers_;
};

// The text the shell replies for a name no handler takes.
std::string command_not_found_text(std::string_view name);

}  // namespace torvane
