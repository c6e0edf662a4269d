// categories.json in the data folder.
#include "cmd/categories/categories.h"
#include "fuzz/round_trip.h"

// Text the parser refuses passes quietly; an accepted record the serializer cannot write aborts in
// fuzz_written, before anything is compared.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_round_trip(
      fuzz_bytes(data, size), [](std::string_view text) { return torvane::parse_categories_data(text); },
      [](const auto& record) { return fuzz_written(torvane::serialize_categories_data(record)); });
  return 0;
}
