// Tab files in the data folder and tabs the page saves.
#include "cmd/notes/session_tab.h"
#include "fuzz/round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_round_trip(
      fuzz_bytes(data, size), [](std::string_view text) { return torvane::parse_session_tab(text); },
      [](const auto& record) { return torvane::serialize_session_tab(record); });
  return 0;
}
