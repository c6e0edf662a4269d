// The xmd text form of a document: a header line "---xmd---", one line of canonical compact JSON
// metadata (title, threads, highlights, images, created_at, the signature block, history), a
// separator line "---content---" and then the Markdown content byte for byte. Both functions
// work on text in memory only and share no state, so they may run on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/trust/signed_commands.h"
#include "util/error.h"
#include "util/json.h"
#include "util/json_record.h"

namespace torvane {

// The metadata record as read. Threads, highlights and history are kept as generic values: the
// container neither checks nor changes their shape.
struct XmdMeta {
  std::string title;
  std::vector<json::Value> threads;
  std::vector<json::Value> highlights;
  std::map<std::string, std::string> images;
  std::uint64_t created_at = 0;
  std::optional<json::Value> trust;  // null reads as none
  std::vector<json::Value> history;
};

// What reading gives. `trust` is the metadata's block only while it still belongs to exactly
// this document; otherwise it is none and `trust_problem` says why.
struct XmdDocument {
  std::string title;
  std::string content;
  std::vector<json::Value> threads;
  std::vector<json::Value> highlights;
  std::map<std::string, std::string> images;
  std::optional<json::Value> trust;
  std::vector<json::Value> history;
  std::optional<std::string> trust_problem;
};

inline constexpr std::string_view kXmdHeader = "---xmd---";
inline constexpr std::string_view kXmdSeparator = "---content---";

// The metadata JSON (already trimmed) as a record: the object form with its seven keys, or an
// array of at most seven values in key order. Errors are the reader's texts with positions.
json::Read<XmdMeta> read_xmd_meta(std::string_view metadata);

// Errors: "Not an xmd file", "Missing xmd metadata", "Missing content separator", or the JSON
// reader's text ending in " at line L column C". A signature block that does not count is no
// error; it only sets `trust_problem`.
Result<XmdDocument> parse_xmd(std::string_view text);

// `created_at` for a text written now: milliseconds since 1970 by the wall clock.
std::uint64_t created_at_now();

// The text with `created_at` stamped from the wall clock. `trust` is written as given, without a
// check; an empty `history` is the same as none and leaves the key out.
std::string write_xmd(std::string_view title, std::string_view content,
                      std::span<const json::Value> threads,
                      std::span<const json::Value> highlights,
                      const std::map<std::string, std::string>& images,
                      const std::optional<json::Value>& trust,
                      std::span<const json::Value> history);

// Everything before the content, through the separator line, from the parts already written:
// the text is this head followed by the content byte for byte, so a caller may write the
// content on its own.
std::string write_xmd_head(std::string_view title, const DocumentJson& parts,
                           const std::optional<json::Value>& trust, std::uint64_t created_at);

// The same with a given `created_at` (milliseconds since 1970).
std::string write_xmd_at(std::string_view title, std::string_view content,
                         std::span<const json::Value> threads,
                         std::span<const json::Value> highlights,
                         const std::map<std::string, std::string>& images,
                         const std::optional<json::Value>& trust,
                         std::span<const json::Value> history, std::uint64_t created_at);

}  // namespace torvane
