#include "cmd/categories/categories_commands.h"

#include "cmd/categories/categories.h"
#include "lib/access/path_grants.h"

namespace torvane {
namespace {

struct SaveArgs {
  CategoriesData data;
  static auto fields() { return std::tuple{arg("data", &SaveArgs::data)}; }
};

}  // namespace

CommandRows categories_commands_rows(PathGate& gate, const CategoriesState& categories) {
  return {
      // The page's load registers each linked folder, in list order, as a root the gate may
      // grant as a whole.
      command("load_categories", CommandMode::Task,
              [&gate, &categories](Core&) -> Result<JsonText> {
                // Empty categories in place of a file the system would not let be read would
                // be saved over it by the page.
                CategoriesData data = TV_TRY(read_categories_file(categories));
                std::vector<std::string> roots;
                roots.reserve(data.folders.size());
                for (const auto& link : data.folders) roots.push_back(link.root);
                gate.register_linked_roots(roots);
                return JsonText{TV_TRY(serialize_categories_data(data))};
              }),
      command<SaveArgs>("save_categories", CommandMode::Task,
                        [&categories](Core&, const SaveArgs& a) { return save_categories_file(categories, a.data); }),
  };
}

}  // namespace torvane
