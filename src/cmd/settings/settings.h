// The user's preferences record: 41 fields, two of them lists of snippets and code-block
// runners. This module holds the record, its two sets of defaults, the reader (object and
// array form, with the system's error texts) and its two JSON forms: the reply form in field
// order and the settings file's form with sorted keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/json_record.h"
#include "util/json_secret.h"
#include "util/secret_wipe.h"

namespace torvane {

struct Snippet {
  std::string trigger;
  std::string expansion;
  friend bool operator==(const Snippet&, const Snippet&) = default;
};

struct Runner {
  std::string languages;  // comma-separated code-block languages
  std::string file;       // the script's file name inside the run's temporary folder
  std::string command;    // "{file}" and "{dir}" are filled in by code execution
  friend bool operator==(const Runner&, const Runner&) = default;
};

Runner make_runner(std::string_view languages, std::string_view file, std::string_view command);

// The twelve default runners, in their fixed order.
std::vector<Runner> default_runners();

// Default member values are the values a field takes when a JSON object lacks its key; the
// five required fields have none (a record without them does not decode). The default record
// is `settings_default()`, which differs in the required fields, `theme_variant` and
// `editor_zoom`.
struct Settings {
  std::string font_family;
  std::uint32_t font_size = 0;
  bool dark_mode = false;
  std::string shell;
  std::string shell_arg;
  std::uint32_t terminal_font_size = 13;
  std::int32_t terminal_letter_spacing = -1;
  std::string code_font = "Fira Code";
  std::string accent_color;
  std::uint32_t ui_scale = 100;
  std::string editor_bg;
  std::string editor_fg;
  std::string code_bg;
  std::string code_fg;
  std::uint32_t autosave_interval = 5;
  bool autosave_session = true;
  bool autosave_files = true;
  std::string header_logo_data_url;
  std::vector<Snippet> snippets;
  std::vector<Runner> runners = default_runners();
  std::string theme_variant;
  std::uint32_t editor_zoom = 0;
  std::string editor_orientation = "full";
  bool cursor_center = false;
  std::uint32_t typewriter_lines = 10;
  bool etapi_enabled = false;
  std::string etapi_host = "127.0.0.1";
  std::uint16_t etapi_port = 37840;
  SecretText etapi_token;  // wiped wherever a copy ends
  std::string window_mode = "custom";
  std::string shell_tab_color_scheme = "auto";
  std::string shell_tab_cursor_style = "bar";
  bool shell_tab_cursor_blink = true;
  std::uint32_t shell_tab_scrollback = 5000;
  bool block_highlight = false;
  bool print_full_output = true;
  bool enable_drawio = false;
  bool enable_pdf_sign = false;
  bool enable_snippets = false;
  std::string sign_reason;
  std::string sign_location;

  friend bool operator==(const Settings&, const Settings&) = default;
};

inline constexpr std::size_t kSettingsFieldCount = 41;

// The record used when there is no usable settings file. On Linux the shell is bash with "-c".
Settings settings_default();

// An independent deep copy (the record owns all its texts and lists).
Settings clone_settings(const Settings& settings);

// Field number 1 to 41 of a JSON key (exact, case-sensitive); none for every other key.
std::optional<std::size_t> settings_field_index(std::string_view key);
// 1 to 3 for "languages", "file", "command"; none otherwise.
std::optional<std::size_t> runner_field_index(std::string_view key);

// The readers. Object members are visited in ascending byte order of their keys (the order of
// a parsed object), of a repeated key the last counts; errors carry no position. The copy the
// settings reader makes of the node is wiped as it goes.
json::Read<Settings> deserialize_settings(const json::Node& value);
json::Read<std::vector<Snippet>> deserialize_snippets(const json::Node& value);
json::Read<std::vector<Runner>> deserialize_runners(const json::Node& value);

// The record as get_settings replies it: the 41 keys in field order, the token in clear.
json::OrderedValue settings_to_json(const Settings& settings);
// The same as compact text, written in a buffer it never outgrows: the one copy of the token
// it makes is in the text, which the reply wipes.
std::string settings_reply_text(Settings settings);
// The record as settings.json holds it before the token is moved to the credential store: the
// 41 keys, sorted at every level (snippet and runner members too). The value made between is
// wiped; the caller wipes the one it gets.
json::Value settings_file_value(const Settings& settings);

namespace json {
template <>
struct Decoder<Snippet> {
  static Read<Snippet> read(const Node& node);
};
template <>
struct Decoder<Runner> {
  static Read<Runner> read(const Node& node);
};
template <>
struct Encoder<Snippet> {
  static OrderedValue write(const Snippet& snippet);
};
template <>
struct Encoder<Runner> {
  static OrderedValue write(const Runner& runner);
};
template <>
struct Appender<Snippet> {
  static void append(std::string& out, const Snippet& snippet);
};
template <>
struct Appender<Runner> {
  static void append(std::string& out, const Runner& runner);
};
template <>
struct Decoder<Settings> {
  static Read<Settings> read(const Node& node) { return deserialize_settings(node); }
};
}  // namespace json

}  // namespace torvane
