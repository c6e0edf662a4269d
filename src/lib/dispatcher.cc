/*
 * Keeps the fixed table of commands and runs the handler registered for a name. add takes the mode
 * from the table, and invoke_handler either runs the body on the calling thread or hands it to the
 * run time; both ways go through run_body and answer through the invocation's responder. The
 * handler map has no lock, so add must not run at the same time as invoke_handler. Tasks keep a
 * pointer to the dispatcher, which therefore has to outlive them.
 */
#include "lib/dispatcher.h"

#include <array>
#include <stdexcept>

#include <fmt/format.h>

#include "lib/runtime.h"

namespace torvane {
namespace {

constexpr CommandMode I = CommandMode::Inline;
constexpr CommandMode U = CommandMode::UiThread;
constexpr CommandMode T = CommandMode::Task;

// Change the size together with the rows: one row too many does not compile, but one too few
// leaves an entry with an empty name.
constexpr std::array<CommandName, 95> kCommands{{
    // inside the dispatcher
    {"pty_ack", I}, {"get_settings", I}, {"get_ssh_profiles", I}, {"runner_defaults", I},
    {"cancel_quit", I}, {"strip_code_block_outputs", I},
    // own handler on the UI thread
    {"about_info", U}, {"close_ack", U}, {"deserialize_xmd", U}, {"doc_stats", U},
    {"etapi_start", U}, {"etapi_status", U}, {"etapi_stop", U}, {"etapi_versions", U},
    {"exec_cancel", U}, {"open_product_page", U}, {"print_pages", U}, {"pty_detach", U},
    {"pty_exec_stop", U}, {"pty_kill", U}, {"pty_resize", U}, {"quit_app", U},
    {"read_clipboard_text", U}, {"write_clipboard_text", U},
    // tasks on the run time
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
}};

// A returned error becomes a failure reply here, while an exception passes through; the task in
// invoke_handler catches it there.
Reply run_body(const CommandBody& body, Core& core, const Invocation& invocation) {
  Args args(invocation.name, invocation.body);
  auto result = body(core, args);
  if (!result) return Reply::failure(result.error().message);
  return std::move(*result);
}

}  // namespace

std::span<const CommandName> command_names() { return kCommands; }

std::string command_not_found_text(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

void Dispatcher::add(std::string_view name, CommandBody body) {
  for (const auto& command : kCommands) {
    if (command.name == name) {
      // A second add for the same name replaces the earlier handler.
      handlers_.insert_or_assign(std::string(name), Entry{command.mode, std::move(body)});
      return;
    }
  }
  throw std::logic_error(fmt::format("no command named {}", name));
}

bool Dispatcher::invoke_handler(Invocation invocation) {
  auto it = handlers_.find(invocation.name);
  if (it == handlers_.end()) return false;
  const Entry& entry = it->second;
  // Inline and UiThread take the same path here: the reply is sent before this returns.
  if (entry.mode != CommandMode::Task) {
    invocation.responder.send(run_body(entry.body, core_, invocation));
    return true;
  }
  const std::uint64_t task_id = next_task_id();
  // Copied before the invocation is moved into the task, because a refused spawn still has to be
  // answered below.
  auto responder = invocation.responder;
  // The task gets its own copy of the body, so it does not depend on the map entry after this call
  // returns.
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
  // True even when the task was refused: a reply has been sent, and false would make the shell
  // send another.
  return true;
}

}  // namespace torvane
