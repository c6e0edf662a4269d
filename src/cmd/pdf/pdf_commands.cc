#include "cmd/pdf/pdf_commands.h"

#include <fmt/format.h>

#include "cmd/files/binary_reads.h"
#include "lib/access/folder_handle.h"
#include "lib/access/path_arg.h"
#include "lib/access/path_grants.h"
#include "lib/access/user_file.h"
#include "cmd/identity/signing_identity.h"
#include "cmd/pdf/pdf_document.h"
#include "cmd/pdf/pdf_signature_verify.h"
#include "cmd/pdf/pdf_signing.h"
#include "util/entry_at.h"
#include "core/core.h"
#include "util/unicode.h"

namespace torvane {
namespace {

struct SetupArgs {
  PrintSetup setup;
  static auto fields() { return std::tuple{arg("setup", &SetupArgs::setup)}; }
};

struct SavePdfArgs {
  PrintSetup setup;
  PdfOptions pdf;
  static auto fields() { return std::tuple{arg("setup", &SavePdfArgs::setup), path_arg("pdf", &SavePdfArgs::pdf)}; }
};

struct PostProcessArgs {
  PdfPostProcessOptions options;
  static auto fields() { return std::tuple{path_arg("options", &PostProcessArgs::options)}; }
};

}  // namespace

Result<bool> print_pages(const PrintSetup& setup) {
  TV_TRY(check_print_margins(setup.margins));
  return false;
}

Result<void> save_pdf(PathGate& gate, IdentityState& identity, Shell& shell, const PrintSetup& setup,
                      const PdfOptions& pdf) {
  TV_TRY(check_print_margins(setup.margins));
  if (pdf.path.blank()) return fail("Choose where to save the PDF.");
  // The place the PDF would be written to, checked as the save would need it; nothing writes
  // there while the save is unavailable.
  [[maybe_unused]] const WritablePath target = TV_TRY(gate.ensure_writable(shell, pdf.path));
  if (pdf.sign) TV_TRY(prepare_pdf_signer(identity));
  return fail(std::string(kSavePdfUnavailableText));
}

Result<std::string> postprocess_pdf(PathGate& gate, IdentityState& identity, Shell& shell,
                                    const PdfPostProcessOptions& options) {
  // Both paths are checked for writing: the source is replaced when no output is given.
  const WritablePath source_path = TV_TRY(gate.ensure_writable(shell, options.pdf_path));
  std::optional<WritablePath> output_path;
  if (!options.output_path.empty()) output_path = TV_TRY(gate.ensure_writable(shell, options.output_path));
  const std::string target = echo_text(options.output_path.empty() ? options.pdf_path : options.output_path);
  // The checked path already names the file a link there leads to (a dangling one too), and
  // that is the place the gate passed.
  const WritablePath& place = output_path ? *output_path : source_path;
  const PdfSigner signer = TV_TRY(prepare_pdf_signer(identity));
  auto read_failure = [&](const Error& error) {
    return fail(fmt::format("Read PDF {}: {}", echo_text(options.pdf_path), error.message));
  };
  // The source is read from the path the gate checked, with no link followed.
  auto source = UserFile::open_checked(source_path);
  if (!source) return read_failure(source.error());
  if (auto fits = check_pdf_size(source->size()); !fits) return read_failure(fits.error());
  // Anything but a regular file gives the system's read error.
  if (!source->regular()) {
    if (auto read = source->read(); !read) return read_failure(read.error());
  }
  auto prepared = TV_TRY(prepare_pdf_file_signing(std::move(*source), signer));
  // The output's folder, opened with no link followed: qpdf writes into the temp file made
  // there, the fill works in it, and it is renamed over the name in that same folder.
  auto folder = open_checked_entry(place);
  if (!folder) return fail("Save signed: " + folder.error().message);
  std::optional<Error> signing_failure;
  auto sign_into = [&](int fd) -> Result<void> {
    auto signed_into = std::move(prepared).sign_into(fd);
    if (signed_into) return {};
    if (signed_into.error().step == SigningFailure::Step::Signing) signing_failure = signed_into.error().error;
    return std::unexpected(signed_into.error().error);
  };
  auto written = write_file_atomic_with_at(folder->parent_fd(), folder->name(), WriteMode::KeepAttributes, sign_into);
  if (signing_failure) return std::unexpected(*signing_failure);
  if (!written) return fail("Save signed: " + written.error().message);
  return target;
}

CommandRows pdf_commands_rows(PathGate& gate, TrustState& trust, IdentityState& identity) {
  return {
      command<SetupArgs>("print_pages", CommandMode::UiThread,
                         [](Core&, const SetupArgs& a) { return print_pages(a.setup); }),
      // The request may carry the document's password.
      holding_secrets(command<SavePdfArgs>("save_pdf", CommandMode::Task,
                                           [&gate, &identity](Core& core, const SavePdfArgs& a) {
                                             return save_pdf(gate, identity, core.shell, a.setup, a.pdf);
                                           })),
      blocking_command<PostProcessArgs>(
          "postprocess_pdf", [&gate, &identity](Core& core, const PostProcessArgs& a) {
            return postprocess_pdf(gate, identity, core.shell, a.options);
          }),
      blocking_command<ReadPathArgs>("pdf_signatures",
                                     checking_paths(gate, [&trust, &identity](Core&, const ReadPathArgs& a) -> Result<JsonText> {
                                       auto reports = TV_TRY(verify_pdf_signatures(trust, identity, a.path));
                                       return JsonText{serialize_pdf_signature_reports(reports)};
                                     })),
  };
}

}  // namespace torvane
