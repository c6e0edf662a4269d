// session_index.json, with the unknown keys of its entries kept.
#include "cmd/notes/tab_meta.h"
#include "fuzz/round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_round_trip(
      fuzz_bytes(data, size), [](std::string_view text) { return torvane::parse_session_index(text); },
      [](const auto& record) { return torvane::serialize_tab_metas(record); });
  return 0;
}
