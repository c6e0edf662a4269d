// The runnable content of a Markdown document and its fingerprints. Fenced code blocks whose
// info string carries "{run=inline}" give one command per line, "{run=script}" one script;
// everything that decides whether code may run keys on the digests made here, so their inputs
// are versioned and length-prefixed. All functions are pure and never fail.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace torvane {

enum class RunMode {
  None,    // not runnable
  Inline,  // each non-empty line is a command
  Script,  // the whole text is one script
};

struct CodeBlockInfo {
  std::string language;  // may be empty
  RunMode mode = RunMode::None;
  friend bool operator==(const CodeBlockInfo&, const CodeBlockInfo&) = default;
};

struct RunnableScript {
  std::string language;
  std::string code;  // every line break (LF, CR LF, a lone CR) one LF, one final LF removed
  friend bool operator==(const RunnableScript&, const RunnableScript&) = default;
};

struct Runnables {
  std::vector<std::string> commands;  // trimmed, in document order; none holds a line break
  std::vector<RunnableScript> scripts;
  std::string digest;  // 64 lowercase hexadecimal digits
};

// The language is the leading run of the trimmed info string up to the first White_Space
// character or "{"; the mode comes from the first "run=inline" or "run=script" token inside a
// "{...}" group. An unclosed group ends the scan.
CodeBlockInfo parse_code_block_info(std::string_view info);

// Reads the text as the preview does (`preview_fenced_code_blocks`, which reads a text past a
// parse budget the budget's way) and collects the commands and scripts of its fenced code
// blocks in source order.
Runnables extract_runnables(std::string_view markdown);

// SHA-256 over "torvane-runnables-v3", the command count and each command, the script count
// and each script's language and code; every count and length a big-endian u64.
std::string runnables_digest(const std::vector<std::string>& commands,
                             const std::vector<RunnableScript>& scripts);

// Every CR LF pair becomes one LF; a lone CR stays.
std::string crlf_to_lf(std::string_view text);

// SHA-256 over "torvane-file-v1" and the length-prefixed text with CR LF turned into LF
// (a lone CR stays).
std::string file_runnable_digest(std::string_view text);

// The invisible characters that could make displayed code differ from what runs: every
// character that Unicode marks Default_Ignorable_Code_Point or Bidi_Control (ICU's tables),
// which covers U+200B to U+200F, U+202A to U+202E, U+2060 to U+2064, U+2066 to
// U+2069, U+FEFF, U+061C, U+00AD, the tag characters and the variation selectors; and every
// control character but TAB and LF: U+0000 to U+001F, U+007F and U+0080 to U+009F.
bool is_hidden_char(char32_t c);
bool contains_hidden_chars(std::string_view text);
// Every other byte sequence, invalid UTF-8 included, is kept as it is.
std::string strip_hidden_chars(std::string_view text);

}  // namespace torvane
