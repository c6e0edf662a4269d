// Encoders for test bodies: gzip, zlib-format deflate, brotli and zstd, made by the command-line
// compressors, so the server's decoders are never checked against the libraries they use.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "lib/http/body.h"
#include "support/command_output.h"

namespace torvane::testing {

// Adler-32 (RFC 1950), the check a zlib stream ends with.
inline std::uint32_t adler32(const std::string& input) {
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : input) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  return (b << 16) | a;
}

inline std::string compressed_by(const std::string& command, const std::string& input) {
  auto out = command_output(command, input);
  if (!out) {
    ADD_FAILURE() << command << " failed";
    return {};
  }
  return std::move(*out);
}

// The zlib format (RFC 1950) around the deflate stream of gzip's output: a gzip member without
// a name (-n) has a 10-byte header and ends in CRC-32 and length; a zlib stream is the 2-byte
// header 78 9C, the same deflate data and the Adler-32 of the input, big-endian.
inline std::string zlib_from_gzip(const std::string& gzip, const std::string& input) {
  if (gzip.size() < 18 || gzip.compare(0, 4, "\x1f\x8b\x08\x00", 4) != 0) {
    ADD_FAILURE() << "gzip wrote a header with flags";
    return {};
  }
  std::string out = "\x78\x9c";
  out.append(gzip, 10, gzip.size() - 18);
  const std::uint32_t check = adler32(input);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(check >> shift));
  return out;
}

inline std::string encode(http::ContentCoding coding, const std::string& input) {
  switch (coding) {
    case http::ContentCoding::Gzip:
      return compressed_by("gzip -c -n -6", input);
    case http::ContentCoding::Deflate:
      return zlib_from_gzip(compressed_by("gzip -c -n -6", input), input);
    case http::ContentCoding::Brotli:
      return compressed_by("brotli -c", input);
    case http::ContentCoding::Zstd:
      return compressed_by("zstd -c -q -3", input);
    case http::ContentCoding::Identity:
      break;
  }
  return input;
}

}  // namespace torvane::testing
