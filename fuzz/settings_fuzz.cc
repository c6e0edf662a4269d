// settings.json in the data folder, read as start-up reads it and written as a save writes it
// (before the token moves to the credential store).
#include "cmd/settings/settings.h"
#include "fuzz/round_trip.h"
#include "util/json_write.h"

namespace {

torvane::json::Read<torvane::Settings> parse_settings(std::string_view text) {
  auto value = torvane::json::read_value(text);
  if (!value) return std::unexpected(value.error());
  return torvane::deserialize_settings(torvane::json::node_from_value(*value));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_round_trip(fuzz_bytes(data, size), parse_settings, [](const torvane::Settings& settings) {
    return torvane::json::write_compact(torvane::settings_file_value(settings));
  });
  return 0;
}
