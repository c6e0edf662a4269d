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

void register_categories_commands(Dispatcher& dispatcher) {
  dispatcher.add("load_categories", load_categories);
  dispatcher.add("save_categories", save_categories);
}

}  // namespace torvane
