// path_grants.json: the paths the user granted.
#include "fuzz/round_trip.h"
#include "lib/access/path_grants.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The write lambda unwraps the serializer's result because check_round_trip needs plain text;
  // accepted input runs it twice, on first and reread grants.
  check_round_trip(
      fuzz_bytes(data, size), [](std::string_view text) { return torvane::parse_path_grants(text); },
      [](const auto& record) { return fuzz_written(torvane::serialize_grants(record)); });
  return 0;
}
