/*
 * Builds the table that ties each page command's name to an argument struct, the mode it runs in
 * and the body that answers it. Each struct lists its request keys in fields(), and the body
 * receives the filled struct and answers with a plain value, ready JSON text, raw bytes or an
 * error. Rows for a single path wrap their body in checking_paths, while list_dir and delete_files
 * pass the gate on to the function they call. The two text commands take no path and so no gate.
 */
#include "cmd/files/file_commands.h"

#include "lib/access/path_arg.h"
#include "cmd/files/binary_reads.h"
#include "cmd/files/delete_files.h"
#include "cmd/files/doc_stats.h"
#include "cmd/files/path_listing.h"
#include "cmd/files/images.h"
#include "lib/markdown/render.h"
#include "cmd/files/pdf_text.h"
#include "cmd/files/text_files.h"
#include "cmd/files/text_view.h"

namespace torvane {
namespace {

// The doc_stats row runs in UiThread mode, so the time a long text takes to count is spent there.
struct ContentArgs {
  std::string content;
  // The string is the key in the request and the pointer the member it fills, so renaming the
  // member leaves the request format alone.
  static auto fields() { return std::tuple{arg("content", &ContentArgs::content)}; }
};

struct MarkdownArgs {
  std::string markdown;
  static auto fields() { return std::tuple{arg("markdown", &MarkdownArgs::markdown)}; }
};

struct OptimizeImageArgs {
  ReadPathArg path;
  std::uint32_t max_width = 0;
  std::uint32_t max_height = 0;
  // Passed on to optimize_image, which does not use it.
  std::uint8_t quality = 0;
  static auto fields() {
    return std::tuple{path_arg("path", &OptimizeImageArgs::path), arg("maxWidth", &OptimizeImageArgs::max_width),
                      arg("maxHeight", &OptimizeImageArgs::max_height), arg("quality", &OptimizeImageArgs::quality)};
  }
};

struct WriteArgs {
  WritePathArg path;
  std::string content;
  static auto fields() {
    return std::tuple{path_arg("path", &WriteArgs::path), arg("content", &WriteArgs::content)};
  }
};

struct PathsArgs {
  // Kept as the request gave them: no checking_paths wraps the delete_files row, so delete_files
  // gets the gate along with the list.
  std::vector<UserPath> paths;
  static auto fields() { return std::tuple{path_arg("paths", &PathsArgs::paths)}; }
};

struct PdfSearchArgs {
  ReadPathArg path;
  SearchOptions opts;
  static auto fields() {
    // SearchOptions is not a plain value, so its own reader, read_search_options, is named here.
    return std::tuple{path_arg("path", &PdfSearchArgs::path), arg("opts", &PdfSearchArgs::opts, read_search_options)};
  }
};

}  // namespace

// The rows hold references to `gate` and `files`, so both must outlive the returned table.
CommandRows file_commands_rows(PathGate& gate, FilesState& files) {
  return {
      blocking_command<ReadPathArgs>("read_file", checking_paths(gate, [](Core&, const ReadPathArgs& a) -> Result<JsonText> {
                                       // TV_TRY returns early with the error, so the lambda states
                                       // its result type for both outcomes to convert to.
                                       return JsonText{TV_TRY(read_file_json(*a.path))};
                                     })),
      blocking_command<WriteArgs>("write_file", checking_paths(gate, [&files](Core&, const WriteArgs& a) {
                                    // The only row that uses FilesState: write_file gets
                                    // own_writes together with the checked path.
                                    return write_file(files.own_writes, *a.path, a.content);
                                  })),
      blocking_command<ReadPathArgs>("read_text_file", checking_paths(gate, [](Core&, const ReadPathArgs& a) {
                                       return read_text_capped(*a.path);
                                     })),
      blocking_command<ReadPathArgs>("read_file_base64",
                                     checking_paths(gate, [](Core&, const ReadPathArgs& a) -> Result<JsonText> {
                                       return JsonText{TV_TRY(read_file_base64_json(*a.path))};
                                     })),
      blocking_command<ReadPathArgs>("read_pdf_bytes",
                                     checking_paths(gate, [](Core&, const ReadPathArgs& a) -> Result<RawBytes> {
                                       // Sent back as RawBytes, with no base64 or JSON wrapping,
                                       // unlike read_file_base64.
                                       return RawBytes{TV_TRY(read_pdf_file(*a.path))};
                                     })),
      // An empty path lists the home folder, so the check is the body's own.
      blocking_command<UserPathArgs>("list_dir",
                                     [&gate](Core& core, const UserPathArgs& a) -> Result<JsonText> {
                                       // list_dir sends the given path or the home fallback
                                       // through gate.ensure_readable, and a refusal returns from
                                       // here before any JSON is built.
                                       return JsonText{json::write_compact(dir_listing_json(TV_TRY(list_dir(gate, core.shell, a.path))))};
                                     }),
      blocking_command<ReadPathArgs>("canonical_path", checking_paths(gate, [](Core&, const ReadPathArgs& a) {
                                       return canonical_path(*a.path);
                                     })),
      blocking_command<PdfSearchArgs>("search_pdf_text",
                                      checking_paths(gate, [](Core&, const PdfSearchArgs& a) -> Result<JsonText> {
                                        return JsonText{TV_TRY(search_pdf_text(*a.path, a.opts)).json};
                                      })),
      blocking_command<ReadPathArgs>("read_image",
                                     checking_paths(gate, [](Core&, const ReadPathArgs& a) { return read_image(a.path); })),
      blocking_command<OptimizeImageArgs>("optimize_image", checking_paths(gate, [](Core&, const OptimizeImageArgs& a) {
                                            // The whole argument goes on, not just *a.path,
                                            // because the image functions need the name as given
                                            // besides the checked path.
                                            return optimize_image(a.path, a.max_width, a.max_height, a.quality);
                                          })),
      command<MarkdownArgs>("render_markdown", CommandMode::Task,
                            [](Core&, const MarkdownArgs& a) {
                              const RenderedHtml html = render_markdown(a.markdown);
                              std::string reply;
                              // The 2 is for the enclosing quotes: 10 bytes of HTML with nothing
                              // to escape take 12. Escapes can make the string grow past this.
                              reply.reserve(html.view().size() + 2);
                              json::append_json_string(reply, html.view());
                              return JsonText{std::move(reply)};
                            }),
      blocking_command<PathsArgs>("delete_files",
                                  [&gate](Core& core, const PathsArgs& a) { return delete_files(gate, core.shell, a.paths); }),
      command<ContentArgs>("doc_stats", CommandMode::UiThread,
                           [](Core&, const ContentArgs& a) { return doc_stats(a.content); }),
  };
}

}  // namespace torvane
