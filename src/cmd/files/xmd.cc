/*
 * Reads and writes a text format in which a header line, a JSON head and a separator line come
 * before the content. Reading splits the text at the first separator line, decodes the head by a
 * field table, and then has the trust block checked against a hash of the parts read. Writing
 * builds the head from JSON texts already made for the parts and appends the content unchanged.
 * The two sides must agree on the single line break after the separator.
 */
#include "cmd/files/xmd.h"


#include "cmd/trust/signed_commands.h"
#include "util/json_append.h"
#include "util/json_write.h"
#include "util/unicode.h"
#include "util/wall_clock.h"

namespace torvane {

namespace {

// Only the title is required, which fits the minimum of one element for the array form. The table
// is built on first use and shared by later reads.
const json::RecordFields<XmdMeta>& xmd_meta_fields() {
  static const json::RecordFields<XmdMeta> record_fields{
      .name = "XmdMeta",
      .fields = {json::field("title", &XmdMeta::title, json::Presence::Required),
                 json::field("threads", &XmdMeta::threads),
                 json::field("highlights", &XmdMeta::highlights),
                 json::field("images", &XmdMeta::images),
                 json::field("created_at", &XmdMeta::created_at),
                 json::field("trust", &XmdMeta::trust),
                 json::field("history", &XmdMeta::history)},
      .array_form = json::ArrayForm::Accepted,
      .min_elements = 1,
      // The metadata is always read from text; an eighth element is where reading stops.
      .surplus = json::Surplus::TrailingCharacters,
  };
  return record_fields;
}

// The head's members in the order they are written; no "trust" without a block and no
// "history" when it is empty.
struct XmdHead {
  // A view of the caller's title, so a head must not outlive the call that writes it.
  std::string_view title;
  json::RawJson threads, highlights, images;
  std::uint64_t created_at = 0;
  std::optional<json::RawJson> trust, history;
};

const json::OutFields<XmdHead>& xmd_head_fields() {
  using json::out_field;
  static const json::OutFields<XmdHead> fields{
      .fields = {out_field("title", &XmdHead::title), out_field("threads", &XmdHead::threads),
                 out_field("highlights", &XmdHead::highlights), out_field("images", &XmdHead::images),
                 out_field("created_at", &XmdHead::created_at),
                 out_field("trust", &XmdHead::trust, json::WhenNone::Omitted),
                 out_field("history", &XmdHead::history, json::WhenNone::Omitted)},
  };
  return fields;
}

}  // namespace

// A clock set before 1970 gives 0; cast directly, -1 would become 18446744073709551615.
std::uint64_t created_at_now() {
  const std::int64_t millis = wall_milliseconds();
  return millis < 0 ? 0 : static_cast<std::uint64_t>(millis);
}

// Text that is not JSON fails in the first step, before any field is looked at.
json::Read<XmdMeta> read_xmd_meta(std::string_view metadata) {
  auto node = TV_TRY(json::read_node(metadata));
  return json::read_record(node, xmd_meta_fields());
}

Result<XmdDocument> parse_xmd(std::string_view text) {
  if (!text.starts_with(kXmdHeader)) return fail("Not an xmd file");
  std::string_view rest = text.substr(kXmdHeader.size());
  // The search below wants a line feed before the separator, so it would miss one that directly
  // follows the header.
  if (rest.starts_with(kXmdSeparator)) return fail("Missing xmd metadata");

  const std::string separator = "\n" + std::string(kXmdSeparator);
  // The first separator at the start of a line ends the head, so later ones belong to the content.
  // A title cannot end the head early, since JSON strings hold line feeds only in escaped form.
  const std::size_t at = rest.find(separator);
  if (at == std::string_view::npos) return fail("Missing content separator");
  std::string_view metadata = trim(rest.substr(0, at));
  std::string_view body = rest.substr(at + separator.size());
  if (metadata.empty()) return fail("Missing xmd metadata");

  auto meta = read_xmd_meta(metadata);
  if (!meta) return fail(meta.error().placed_text());

  // Drops one line break at most, the one the writer adds. Content "\nHi" is stored as "\n\nHi"
  // after the separator and comes back as "\nHi"; dropping more would change the content that is
  // hashed.
  if (body.starts_with("\r\n")) {
    body.remove_prefix(2);
  } else if (body.starts_with('\n')) {
    body.remove_prefix(1);
  }

  XmdDocument document;
  document.title = std::move(meta->title);
  document.content = std::string(body);
  document.threads = std::move(meta->threads);
  document.highlights = std::move(meta->highlights);
  document.images = std::move(meta->images);
  document.history = std::move(meta->history);
  // The hash is computed from the document's own fields, so they must be filled before this call;
  // those in `meta` have been moved out by then. A problem with the signature does not fail the
  // parse: it is handed back in `trust_problem` beside the readable document.
  auto check = check_document_signature(std::move(meta->trust), document.content, [&] {
    return document_hash(document.title, document.content, document.threads, document.highlights, document.images,
                         document.history);
  });
  document.trust = std::move(check.trust);
  document.trust_problem = std::move(check.problem);
  return document;
}

// Returns everything up to and including the line break after the separator, so the content can
// follow directly.
std::string write_xmd_head(std::string_view title, const DocumentJson& parts,
                           const std::optional<json::Value>& trust, std::uint64_t created_at) {
  std::string out;
  out.reserve(parts.threads.size() + parts.highlights.size() + parts.images.size() + parts.history.size() +
              title.size() + 128);
  out += kXmdHeader;
  out += '\n';
  // Trust is the one part that arrives as a value and has to be turned into text here.
  const std::string trust_text = trust ? json::write_compact(*trust) : std::string();
  // The parts are the very texts the document hash covered.
  const XmdHead head{title,
                     json::RawJson{parts.threads},
                     json::RawJson{parts.highlights},
                     json::RawJson{parts.images},
                     created_at,
                     trust ? std::optional(json::RawJson{trust_text}) : std::nullopt,
                     parts.history != "[]" ? std::optional(json::RawJson{parts.history}) : std::nullopt};
  // An absent trust block and a history of exactly "[]" are passed as nullopt, which leaves their
  // keys out of the head. The reading table requires neither, so such a head can be read again.
  json::append_record(out, head, xmd_head_fields());
  out += '\n';
  out += kXmdSeparator;
  out += '\n';
  return out;
}

// With the time as a parameter, the same input gives the same head, and a caller can keep an
// earlier creation time.
std::string write_xmd_at(std::string_view title, std::string_view content,
                         std::span<const json::Value> threads,
                         std::span<const json::Value> highlights,
                         const std::map<std::string, std::string>& images,
                         const std::optional<json::Value>& trust,
                         std::span<const json::Value> history, std::uint64_t created_at) {
  const std::string head =
      write_xmd_head(title, document_json(threads, highlights, images, history), trust, created_at);
  std::string out;
  out.reserve(head.size() + content.size());
  out += head;
  out += content;
  return out;
}

// Stamps the current time on each call, so writing the same document twice can give different
// bytes.
std::string write_xmd(std::string_view title, std::string_view content,
                      std::span<const json::Value> threads,
                      std::span<const json::Value> highlights,
                      const std::map<std::string, std::string>& images,
                      const std::optional<json::Value>& trust,
                      std::span<const json::Value> history) {
  return write_xmd_at(title, content, threads, highlights, images, trust, history, created_at_now());
}

}  // namespace torvane
