#include "cmd/categories/categories_commands.h"

#include "cmd/categories/categories.h"

namespace torvane {
namespace {

struct SaveArgs {
  CategoriesData data;
  static auto fields() { return std::tuple{arg("data", &SaveArgs::data)}; }
};

Result<JsonText> load_categories(Core&) { return JsonText{TV_TRY(serialize_categories_data(load_categories_file()))}; }

}  // namespace

CommandRows categories_commands_rows() {
  return {
      command("load_categories", CommandMode::Task, load_categories),
      command<SaveArgs>("save_categories", CommandMode::Task,
                        [](Core&, const SaveArgs& a) { return save_categories_file(a.data); }),
  };
}

}  // namespace torvane
