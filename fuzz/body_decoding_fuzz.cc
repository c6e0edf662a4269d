// Request bodies of the agent server in each content coding, alone or stacked two deep, fed
// in two pieces: the output never passes the limit it was given.
#include "fuzz/fuzz_target.h"
#include "lib/http/body.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using torvane::http::ContentCoding;
  if (size == 0) return 0;
  std::vector<ContentCoding> order{static_cast<ContentCoding>(data[0] % 5)};
  if (const unsigned second = data[0] / 5 % 6; second < 5) order.push_back(static_cast<ContentCoding>(second));
  std::string_view body = fuzz_bytes(data + 1, size - 1);
  constexpr std::size_t kLimit = 1 << 20;
  auto decoder = torvane::http::BodyDecoder::make(order);
  std::string out;
  const std::size_t half = body.size() / 2;
  for (std::string_view piece : {body.substr(0, half), body.substr(half)}) {
    auto status = decoder->feed(piece, out, kLimit);
    if (!status || *status == torvane::http::DecodeStatus::Overflow) return 0;
    FUZZ_ASSERT(out.size() <= kLimit);
  }
  (void)decoder->finish();
  return 0;
}
