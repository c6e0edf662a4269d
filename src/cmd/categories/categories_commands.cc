#include "cmd/categories/categories_commands.h"

#include "cmd/categories/categories.h"

namespace torvane {
namespace {

Result<Reply> load_categories(Core&, Args&) {
  auto text = serialize_categories_data(load_categories_file());
  if (!text) return std::unexpected(text.error());
  return Reply::json_text(std::move(*text));
}

Result<Reply> save_categories(Core&, Args& args) {
  auto data = args.get<CategoriesData>("data");
  if (!data) return std::unexpected(data.error());
  TV_TRY_VOID(save_categories_file(*data));
  return Reply::null();
}

}  // namespace

CommandRows categories_commands_rows() {
  CommandRows rows;
  rows.push_back(CommandRow{"load_categories", CommandMode::Task, load_categories});
  rows.push_back(CommandRow{"save_categories", CommandMode::Task, save_categories});
  return rows;
}

}  // namespace torvane
