/*
 * Converts the settings record and its snippets and runners to and from JSON by way of three field
 * tables, which the readers, writers and key lookups share. A read turns the node into a parsed
 * copy, fills the record through its table and strips the position from an error. A write goes
 * through the same table to a value in field order or straight to text, and the file form is then
 * rebuilt with sorted keys. Because the record holds a token, the settings reader and the file
 * form wipe the copies they make in between.
 */
#include "cmd/settings/settings.h"

#include <utility>

namespace torvane {

namespace {

using json::Presence;

// The table is a local static, built once on the first call and shared by reference afterwards.
// Its order is also that of the array form: ["a", "b"] reads as trigger "a" and expansion "b".
const json::RecordFields<Snippet>& snippet_fields() {
  static const json::RecordFields<Snippet> record_fields{
      .name = "Snippet",
      .fields = {json::field("trigger", &Snippet::trigger, Presence::Required),
                 json::field("expansion", &Snippet::expansion, Presence::Required)},
      .array_form = json::ArrayForm::Accepted,
      .surplus = json::Surplus::InvalidLength,
  };
  return record_fields;
}

// `runner_field_index` numbers the fields by their place here, so reordering them changes both its
// answers and the meaning of the array form.
const json::RecordFields<Runner>& runner_fields() {
  static const json::RecordFields<Runner> record_fields{
      .name = "Runner",
      .fields = {json::field("languages", &Runner::languages, Presence::Required),
                 json::field("file", &Runner::file, Presence::Required),
                 json::field("command", &Runner::command, Presence::Required)},
      .array_form = json::ArrayForm::Accepted,
      .surplus = json::Surplus::InvalidLength,
  };
  return record_fields;
}

// Declaration order is the array form's order and the reply's key order.
const json::RecordFields<Settings>& settings_fields() {
  using S = Settings;
  // The first five entries are required; the others keep their member default when an object lacks
  // the key. A new field needs a member, an entry here and a higher `kSettingsFieldCount`, and
  // anywhere but at the end it shifts the numbers of the fields behind it.
  static const json::RecordFields<Settings> record_fields{
      .name = "Settings",
      .fields =
          {
              json::field("font_family", &S::font_family, Presence::Required),
              json::field("font_size", &S::font_size, Presence::Required),
              json::field("dark_mode", &S::dark_mode, Presence::Required),
              json::field("shell", &S::shell, Presence::Required),
              json::field("shell_arg", &S::shell_arg, Presence::Required),
              json::field("terminal_font_size", &S::terminal_font_size),
              json::field("terminal_letter_spacing", &S::terminal_letter_spacing),
              json::field("code_font", &S::code_font),
              json::field("accent_color", &S::accent_color),
              json::field("ui_scale", &S::ui_scale),
              json::field("editor_bg", &S::editor_bg),
              json::field("editor_fg", &S::editor_fg),
              json::field("code_bg", &S::code_bg),
              json::field("code_fg", &S::code_fg),
              json::field("autosave_interval", &S::autosave_interval),
              json::field("autosave_session", &S::autosave_session),
              json::field("autosave_files", &S::autosave_files),
              json::field("header_logo_data_url", &S::header_logo_data_url),
              json::field("snippets", &S::snippets),
              json::field("runners", &S::runners),
              json::field("theme_variant", &S::theme_variant),
              json::field("editor_zoom", &S::editor_zoom),
              json::field("editor_orientation", &S::editor_orientation),
              json::field("cursor_center", &S::cursor_center),
              json::field("typewriter_lines", &S::typewriter_lines),
              json::field("etapi_enabled", &S::etapi_enabled),
              json::field("etapi_host", &S::etapi_host),
              json::field("etapi_port", &S::etapi_port),
              json::field("etapi_token", &S::etapi_token),
              json::field("window_mode", &S::window_mode),
              json::field("shell_tab_color_scheme", &S::shell_tab_color_scheme),
              json::field("shell_tab_cursor_style", &S::shell_tab_cursor_style),
              json::field("shell_tab_cursor_blink", &S::shell_tab_cursor_blink),
              json::field("shell_tab_scrollback", &S::shell_tab_scrollback),
              json::field("block_highlight", &S::block_highlight),
              json::field("print_full_output", &S::print_full_output),
              json::field("enable_drawio", &S::enable_drawio),
              json::field("enable_pdf_sign", &S::enable_pdf_sign),
              json::field("enable_snippets", &S::enable_snippets),
              json::field("sign_reason", &S::sign_reason),
              json::field("sign_location", &S::sign_location),
          },
      .array_form = json::ArrayForm::Accepted,
      .surplus = json::Surplus::InvalidLength,
  };
  return record_fields;
}

// The same value with every object's members in key order.
json::Value sorted(const json::OrderedValue& value) {
  if (value.is_object()) {
    // No sort is called: `json::Value` keeps an object's members by key, so inserting them in any
    // order is enough. Members "shell" and "code_bg" come out with "code_bg" first.
    json::Value out = json::Value::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = sorted(it.value());
    return out;
  }
  if (value.is_array()) {
    // Starting from an explicit array keeps an empty list as [] instead of null. Elements are
    // converted too, so the objects inside a list get sorted members as well.
    json::Value out = json::Value::array();
    for (const auto& item : value) out.push_back(sorted(item));
    return out;
  }
  // The three number kinds are copied separately so that each keeps its type: -1 needs the signed
  // case, and a large integer would lose digits if it went through a double.
  switch (value.type()) {
    case json::OrderedValue::value_t::string:
      return json::Value(value.get_ref<const std::string&>());
    case json::OrderedValue::value_t::boolean:
      return json::Value(value.get<bool>());
    case json::OrderedValue::value_t::number_unsigned:
      return json::Value(value.get<std::uint64_t>());
    case json::OrderedValue::value_t::number_integer:
      return json::Value(value.get<std::int64_t>());
    case json::OrderedValue::value_t::number_float:
      return json::Value(value.get<double>());
    // Null ends up here, as does any kind not named above, and becomes null.
    default:
      return json::Value(nullptr);
  }
}

}  // namespace

// Copies the three views into strings the runner owns, so the arguments need not outlive the call.
Runner make_runner(std::string_view languages, std::string_view file, std::string_view command) {
  return Runner{std::string(languages), std::string(file), std::string(command)};
}

// The placeholders stay in the text here. Where a compile step comes first, && runs the program
// only if compiling succeeded, and `--no-install` keeps npx from downloading a missing tsx.
std::vector<Runner> default_runners() {
  return {
      make_runner("go, golang", "main.go", "go run {file}"),
      make_runner("python, py, python3", "main.py", "python3 {file}"),
      make_runner("javascript, js, node", "main.js", "node {file}"),
      make_runner("typescript, ts", "main.ts", "npx --no-install tsx {file}"),
      make_runner("ruby, rb", "main.rb", "ruby {file}"),
      make_runner("perl, pl", "main.pl", "perl {file}"),
      make_runner("php", "main.php", "php {file}"),
      make_runner("rust, rs", "main.rs", "rustc -O -o {dir}/main {file} && {dir}/main"),
      make_runner("c", "main.c", "cc -O2 -o {dir}/main {file} && {dir}/main"),
      make_runner("cpp, c++, cc, cxx", "main.cpp",
                  "c++ -O2 -std=c++17 -o {dir}/main {file} && {dir}/main"),
      make_runner("java", "Main.java", "java {file}"),
      make_runner("lua", "main.lua", "lua {file}"),
  };
}

Settings settings_default() {
  // Starts from the member defaults, so whatever is not assigned below, such as the runners or the
  // port, has the same value as for a key absent from JSON.
  Settings settings;
  settings.font_family = "IBM Plex Sans Condensed";
  settings.font_size = 16;
  settings.dark_mode = false;
  // One-line commands run as `bash -c COMMAND`: bash is on every Linux desktop.
  settings.shell = "bash";
  settings.shell_arg = "-c";
  // This and the zoom differ from the member defaults: an object without these keys reads as an
  // empty variant and zoom 0, while a fresh record has "light" and 100.
  settings.theme_variant = "light";
  settings.editor_zoom = 100;
  return settings;
}

Settings clone_settings(const Settings& settings) { return settings; }

// Scans the table itself, so the numbers follow its order without a second list to maintain.
// "font_family" at index 0 gives 1 and "etapi_token" at index 28 gives 29.
std::optional<std::size_t> settings_field_index(std::string_view key) {
  const auto& fields = settings_fields().fields;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].key == key) return i + 1;
  }
  return std::nullopt;
}

std::optional<std::size_t> runner_field_index(std::string_view key) {
  const auto& fields = runner_fields().fields;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // The result counts from 1: "file" is found at index 1 and gives 2.
    if (fields[i].key == key) return i + 1;
  }
  return std::nullopt;
}

// A missing required key such as "shell" fails the whole read instead of giving a partly filled
// record.
json::Read<Settings> deserialize_settings(const json::Node& value) {
  // The copy read holds the token.
  return json::without_position(
      json::read_record(json::as_parsed_value(value, json::Storage::Wiped), settings_fields()));
}

// Wiped storage is not requested for this copy, as it is for the settings, since a snippet has no
// token field; the runners' reader does likewise.
json::Read<std::vector<Snippet>> deserialize_snippets(const json::Node& value) {
  return json::without_position(json::Decoder<std::vector<Snippet>>::read(json::as_parsed_value(value)));
}

json::Read<std::vector<Runner>> deserialize_runners(const json::Node& value) {
  return json::without_position(json::Decoder<std::vector<Runner>>::read(json::as_parsed_value(value)));
}

// Reads the node as given and leaves any error position in place; the deserialize functions strip
// it at the outermost step.
json::Read<Snippet> json::Decoder<Snippet>::read(const Node& node) {
  return read_record(node, snippet_fields());
}

json::Read<Runner> json::Decoder<Runner>::read(const Node& node) {
  return read_record(node, runner_fields());
}

json::OrderedValue json::Encoder<Snippet>::write(const Snippet& snippet) {
  return write_record(snippet, snippet_fields());
}

json::OrderedValue json::Encoder<Runner>::write(const Runner& runner) {
  return write_record(runner, runner_fields());
}

// Adds to the end of `out` and leaves what is already there. It uses the encoder's table, so both
// forms have the same keys in the same order.
void json::Appender<Snippet>::append(std::string& out, const Snippet& snippet) {
  append_record(out, snippet, snippet_fields());
}

void json::Appender<Runner>::append(std::string& out, const Runner& runner) {
  append_record(out, runner, runner_fields());
}

// The result holds the token in clear, which is why `settings_file_value` wipes its own copy after
// use.
json::OrderedValue settings_to_json(const Settings& settings) {
  return json::write_record(settings, settings_fields());
}

// Takes the record by value and moves it on, so a caller that passes a named record keeps its own.
// The member pointer tells the writer which field is the secret.
std::string settings_reply_text(Settings settings) {
  return json::secret_record_text(std::move(settings), &Settings::etapi_token, settings_fields());
}

json::Value settings_file_value(const Settings& settings) {
  json::OrderedValue ordered = settings_to_json(settings);
  json::Value file = sorted(ordered);
  // Must come after the sorted copy is made, as that copy takes its strings from `ordered`. The
  // returned value still contains the token.
  json::wipe_strings(ordered);
  return file;
}

}  // namespace torvane
