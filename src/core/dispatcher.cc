#include "core/dispatcher.h"

#include <stdexcept>

#include <fmt/format.h>

#include "core/runtime.h"

namespace torvane {
namespace {

// The body may move its arguments out of the invocation, which is not read after.
Reply run_body(const CommandBody& body, Core& core, Invocation& invocation) {
  Args args(invocation.name, invocation.body);
  auto result = body(core, args);
  if (!result) return Reply::failure(result.error().message);
  return std::move(*result);
}

}  // namespace

std::string command_not_found_text(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

void Dispatcher::add(CommandRow row) {
  std::string name(row.name);
  auto [it, inserted] = handlers_.try_emplace(name, Entry{row.mode, std::move(row.body)});
  if (!inserted) throw std::logic_error(fmt::format("command {} declared twice", name));
}

void Dispatcher::replace(CommandRow row) {
  handlers_.insert_or_assign(std::string(row.name), Entry{row.mode, std::move(row.body)});
}

void Dispatcher::add_rows(const CommandRows& rows) {
  for (const CommandRow& row : rows) add(row);
}

std::vector<Dispatcher::Served> Dispatcher::served() const {
  std::vector<Served> out;
  out.reserve(handlers_.size());
  for (const auto& [name, entry] : handlers_) out.push_back(Served{name, entry.mode});
  return out;
}

bool Dispatcher::invoke_handler(Invocation invocation) {
  auto it = handlers_.find(invocation.name);
  if (it == handlers_.end()) return false;
  const Entry& entry = it->second;
  if (entry.mode != CommandMode::Task) {
    invocation.responder.send(run_body(entry.body, core_, invocation));
    return true;
  }
  const std::uint64_t task_id = next_task_id();
  auto responder = invocation.responder;
  bool started = core_.runtime.spawn(
      [this, task_id, body = entry.body, invocation = std::move(invocation)]() mutable {
        try {
          invocation.responder.send(run_body(body, core_, invocation));
        } catch (...) {
          invocation.responder.send(
              Reply::failure(task_failure_text(task_id, std::current_exception())));
        }
      });
  if (!started) responder.send(Reply::failure("the run time refused the task"));
  return true;
}

}  // namespace torvane
