// trust.json: the install key, device marks and trusted certificates.
#include "cmd/trust/trust_store.h"
#include "fuzz/round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_round_trip(
      fuzz_bytes(data, size), [](std::string_view text) { return torvane::parse_trust_store(text); },
      [](const auto& record) { return torvane::serialize_trust_store(record); });
  return 0;
}
