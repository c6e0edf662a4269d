#include "core/dispatcher.h"

#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "core/runtime.h"
#include "platform/shell/shell.h"
#include "util/try.h"

namespace torvane {
namespace {

Reply answer(Result<Reply> result) {
  if (!result) return Reply::failure(result.error().message);
  return std::move(*result);
}

// Every mode answers what its body throws, as a task does: an exception must not unwind into
// the shell's callback (a GLib one on the desktop), which would end the process.
template <class F>
Reply answer_guarded(Runtime& runtime, F&& run, std::uint64_t task_id = 0) {
  try {
    return answer(run());
  } catch (...) {
    try {
      return Reply::failure(task_failure_text(task_id ? task_id : runtime.next_task_id(), std::current_exception()));
    } catch (...) {
      // Out of memory even for the text: a short one, held in place, still answers.
      return Reply::failure("out of memory");
    }
  }
}

Reply marked(Reply reply, bool secret) {
  reply.secret = secret;
  return reply;
}

// The body may move its arguments out of the invocation, which is not read after. A secret
// row's request texts are wiped once read, and its reply is marked so that each holder of the
// text wipes it.
Reply run_body(const CommandBody& body, Core& core, Invocation& invocation, bool secret, std::uint64_t task_id = 0) {
  Reply reply = answer_guarded(
      core.runtime,
      [&] {
        Args args(invocation.name, invocation.body, secret);
        return body(core, args);
      },
      task_id);
  if (secret) wipe_body(invocation.body);
  return marked(std::move(reply), secret);
}

}  // namespace

std::string command_not_found_text(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

Dispatcher::Entry Dispatcher::entry_of(CommandRow row) {
  return Entry{row.mode_, std::move(row.body_), std::move(row.decode_), row.pool_, row.secret_, row.pacing_,
               std::move(row.path_args_), std::move(row.key_args_)};
}

void Dispatcher::add(CommandRow row) {
  std::string name(row.name());
  auto [it, inserted] = handlers_.try_emplace(name, entry_of(std::move(row)));
  if (!inserted) throw std::logic_error(fmt::format("command {} declared twice", name));
}

void Dispatcher::replace(CommandRow row) {
  std::string name(row.name());
  handlers_.insert_or_assign(std::move(name), entry_of(std::move(row)));
}

void Dispatcher::add_rows(const CommandRows& rows) {
  for (const CommandRow& row : rows) add(row);
}

bool Dispatcher::is_secret(std::string_view name) const {
  auto it = handlers_.find(name);
  return it != handlers_.end() && it->second.secret;
}

CommandRow::Pacing Dispatcher::pacing(std::string_view name) const {
  auto it = handlers_.find(name);
  return it == handlers_.end() ? CommandRow::Pacing::Ordered : it->second.pacing;
}

std::vector<Dispatcher::Served> Dispatcher::served() const {
  std::vector<Served> out;
  out.reserve(handlers_.size());
  for (const auto& [name, entry] : handlers_) out.push_back(Served{name, entry.mode, entry.path_args, entry.key_args});
  return out;
}

bool Dispatcher::invoke_handler(Invocation invocation) {
  auto it = handlers_.find(invocation.name);
  if (it == handlers_.end()) return false;
  const Entry& entry = it->second;
  if (entry.mode != CommandMode::Task) {
    invocation.responder.send(run_body(entry.body, core_, invocation, entry.secret));
    return true;
  }
  const std::uint64_t task_id = core_.runtime.next_task_id();
  auto responder = invocation.responder;
  auto task = [this, task_id, body = entry.body, secret = entry.secret, invocation = std::move(invocation)]() mutable {
    invocation.responder.send(run_body(body, core_, invocation, secret, task_id));
  };
  if (entry.pool == TaskPool::Blocking) {
    if (!core_.runtime.submit_blocking(std::move(task))) responder.send(Reply::failure("the blocking pool refused the work"));
    return true;
  }
  if (!core_.runtime.spawn(std::move(task))) responder.send(Reply::failure("the run time refused the task"));
  return true;
}

bool Dispatcher::invoke_task_here(Invocation& invocation) {
  auto it = handlers_.find(invocation.name);
  if (it == handlers_.end() || it->second.mode != CommandMode::Task) return false;
  const Entry& entry = it->second;
  invocation.responder.send(run_body(entry.body, core_, invocation, entry.secret, core_.runtime.next_task_id()));
  return true;
}

bool Dispatcher::invoke_off_ui(Invocation& invocation) {
  auto it = handlers_.find(invocation.name);
  if (it == handlers_.end()) return false;
  const Entry& entry = it->second;
  if (entry.mode == CommandMode::Task) return invoke_handler(std::move(invocation));
  if (!entry.decode) {
    core_.shell.post_ui([this, body = entry.body, secret = entry.secret, invocation = std::move(invocation)]() mutable {
      invocation.responder.send(run_body(body, core_, invocation, secret));
    });
    return true;
  }
  // Decoding runs here, off the UI thread; what it throws is answered like a body's throw.
  std::optional<BoundBody> bound;
  Reply refused = answer_guarded(core_.runtime, [&]() -> Result<Reply> {
    Args args(invocation.name, invocation.body, entry.secret);
    bound = TV_TRY(entry.decode(args));
    return Reply{};
  });
  if (entry.secret) wipe_body(invocation.body);
  if (!bound) {
    invocation.responder.send(marked(std::move(refused), entry.secret));
    return true;
  }
  core_.shell.post_ui([this, bound = std::move(*bound), secret = entry.secret, responder = std::move(invocation.responder)] {
    responder.send(marked(answer_guarded(core_.runtime, [&] { return bound(core_); }), secret));
  });
  return true;
}

}  // namespace torvane
