#include "cmd/files/file_commands.h"

#include "cmd/files/binary_reads.h"
#include "cmd/files/doc_stats.h"
#include "cmd/files/folder_listing.h"
#include "cmd/files/images.h"
#include "cmd/markdown/render.h"
#include "cmd/files/pdf_text.h"
#include "cmd/files/text_files.h"

namespace torvane {
namespace {

struct ContentArgs {
  std::string content;
  static auto fields() { return std::tuple{arg("content", &ContentArgs::content)}; }
};

struct MarkdownArgs {
  std::string markdown;
  static auto fields() { return std::tuple{arg("markdown", &MarkdownArgs::markdown)}; }
};

struct OptimizeImageArgs {
  std::string path;
  std::uint32_t max_width = 0;
  std::uint32_t max_height = 0;
  std::uint8_t quality = 0;
  static auto fields() {
    return std::tuple{path_arg("path", &OptimizeImageArgs::path), arg("maxWidth", &OptimizeImageArgs::max_width),
                      arg("maxHeight", &OptimizeImageArgs::max_height), arg("quality", &OptimizeImageArgs::quality)};
  }
};

struct WriteArgs {
  std::string path;
  std::string content;
  static auto fields() {
    return std::tuple{path_arg("path", &WriteArgs::path), arg("content", &WriteArgs::content)};
  }
};

struct PdfSearchArgs {
  std::string path;
  SearchOptions opts;
  static auto fields() {
    return std::tuple{path_arg("path", &PdfSearchArgs::path), arg("opts", &PdfSearchArgs::opts, read_search_options)};
  }
};

}  // namespace

CommandRows file_commands_rows(PathGate& gate, FilesState& files) {
  return {
      blocking_command<PathArgs>("read_file",
                                 [&gate](Core& core, const PathArgs& a) -> Result<JsonText> {
                                   return JsonText{TV_TRY(read_file_json(gate, core.shell, a.path))};
                                 }),
      blocking_command<WriteArgs>("write_file",
                                  [&gate, &files](Core& core, const WriteArgs& a) {
                                    return write_file(gate, files.own_writes, core.shell, a.path, a.content);
                                  }),
      blocking_command<PathArgs>("read_file_base64",
                                 [&gate](Core& core, const PathArgs& a) -> Result<JsonText> {
                                   return JsonText{TV_TRY(read_file_base64_json(gate, core.shell, a.path))};
                                 }),
      blocking_command<PathArgs>("read_pdf_bytes",
                                 [&gate](Core& core, const PathArgs& a) -> Result<RawBytes> {
                                   return RawBytes{TV_TRY(read_pdf_bytes(gate, core.shell, a.path))};
                                 }),
      blocking_command<PathArgs>("list_dir",
                                 [&gate](Core& core, const PathArgs& a) -> Result<JsonText> {
                                   return JsonText{json::write_compact(dir_listing_json(TV_TRY(list_dir(gate, core.shell, a.path))))};
                                 }),
      blocking_command<PathArgs>("canonical_path",
                                 [&gate](Core& core, const PathArgs& a) { return canonical_path(gate, core.shell, a.path); }),
      blocking_command<PdfSearchArgs>(
          "search_pdf_text", [&gate](Core& core, const PdfSearchArgs& a) -> Result<JsonText> {
            return JsonText{TV_TRY(search_pdf_text(gate, core.shell, a.path, a.opts)).json};
          }),
      blocking_command<PathArgs>("read_image", [&gate](Core& core, const PathArgs& a) { return read_image(gate, core.shell, a.path); }),
      blocking_command<OptimizeImageArgs>("optimize_image", [&gate](Core& core, const OptimizeImageArgs& a) {
        return optimize_image(gate, core.shell, a.path, a.max_width, a.max_height, a.quality);
      }),
      command<MarkdownArgs>("render_markdown", CommandMode::Task,
                            [](Core&, const MarkdownArgs& a) {
                              const RenderedHtml html = render_markdown(a.markdown);
                              std::string reply;
                              reply.reserve(html.view().size() + 2);
                              json::append_json_string(reply, html.view());
                              return JsonText{std::move(reply)};
                            }),
      command<ContentArgs>("doc_stats", CommandMode::UiThread,
                           [](Core&, const ContentArgs& a) { return doc_stats(a.content); }),
  };
}

}  // namespace torvane
