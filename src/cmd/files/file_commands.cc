#include "cmd/files/file_commands.h"

#include "cmd/files/binary_reads.h"
#include "cmd/files/folder_listing.h"
#include "cmd/files/text_files.h"
#include "lib/runtime.h"
#include "platform/shell/shell.h"

namespace torvane {
namespace {

// Runs `work` (Shell&, path) on the blocking pool and turns its result into a reply.
template <class Work, class ToReply>
Result<Reply> on_blocking_pool(Core& core, std::string path, Work work, ToReply to_reply) {
  Shell& shell = core.shell;
  auto done = core.runtime.run_blocking([&shell, path = std::move(path), work] { return work(shell, path); });
  if (!done) return std::unexpected(done.error());
  if (!*done) return std::unexpected(done->error());
  return to_reply(std::move(**done));
}

Reply string_reply(std::string text) { return Reply::json(json::Value(std::move(text))); }

Result<Reply> read_file_command(Core& core, Args& args) {
  auto path = args.get<std::string>("path");
  if (!path) return std::unexpected(path.error());
  return on_blocking_pool(core, std::move(*path), [](Shell& shell, const std::string& p) { return read_file(shell, p); },
                          string_reply);
}

Result<Reply> write_file_command(Core& core, Args& args) {
  auto path = args.get<std::string>("path");
  if (!path) return std::unexpected(path.error());
  auto content = args.get<std::string>("content");
  if (!content) return std::unexpected(content.error());
  Shell& shell = core.shell;
  auto done = core.runtime.run_blocking(
      [&shell, path = std::move(*path), content = std::move(*content)] { return write_file(shell, path, content); });
  if (!done) return std::unexpected(done.error());
  if (!*done) return std::unexpected(done->error());
  return Reply::null();
}

Result<Reply> read_file_base64_command(Core& core, Args& args) {
  auto path = args.get<std::string>("path");
  if (!path) return std::unexpected(path.error());
  return on_blocking_pool(
      core, std::move(*path), [](Shell& shell, const std::string& p) { return read_file_base64(shell, p); }, string_reply);
}

Result<Reply> read_pdf_bytes_command(Core& core, Args& args) {
  auto path = args.get<std::string>("path");
  if (!path) return std::unexpected(path.error());
  return on_blocking_pool(
      core, std::move(*path), [](Shell& shell, const std::string& p) { return read_pdf_bytes(shell, p); },
      [](std::string bytes) { return Reply::bytes(std::move(bytes)); });
}

Result<Reply> list_dir_command(Core& core, Args& args) {
  auto path = args.get<std::string>("path");
  if (!path) return std::unexpected(path.error());
  return on_blocking_pool(
      core, std::move(*path), [](Shell& shell, const std::string& p) { return list_dir(shell, p); },
      [](DirListing listing) { return Reply::json(dir_listing_json(listing)); });
}

Result<Reply> canonical_path_command(Core& core, Args& args) {
  auto path = args.get<std::string>("path");
  if (!path) return std::unexpected(path.error());
  return on_blocking_pool(
      core, std::move(*path), [](Shell& shell, const std::string& p) { return canonical_path(shell, p); }, string_reply);
}

}  // namespace

void register_file_commands(Dispatcher& dispatcher) {
  dispatcher.add("read_file", read_file_command);
  dispatcher.add("write_file", write_file_command);
  dispatcher.add("read_file_base64", read_file_base64_command);
  dispatcher.add("read_pdf_bytes", read_pdf_bytes_command);
  dispatcher.add("list_dir", list_dir_command);
  dispatcher.add("canonical_path", canonical_path_command);
}

}  // namespace torvane
