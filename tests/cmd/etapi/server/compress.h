// Encoders for test bodies: gzip, zlib-format deflate, brotli and zstd.
#pragma once

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <string>

#include "cmd/etapi/server/body.h"

namespace torvane::testing {

// Encodes a whole test string in one call, in the format a content coding names. The compressing
// paths share one shape: size the buffer to the library's worst case, let it write in a single
// pass, then cut the string to the bytes written. encode() picks the path, and gzip and deflate
// share zlib_encode, told apart by window_bits alone.
inline std::string zlib_encode(const std::string& input, int window_bits) {
  z_stream stream{};
  deflateInit2(&stream, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, input.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream.avail_in = static_cast<uInt>(input.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

inline std::string encode(etapi::ContentCoding coding, const std::string& input) {
  switch (coding) {
    case etapi::ContentCoding::Gzip:
      // 31 is 15 + 16: zlib's largest window, with 16 added to ask for a gzip header and trailer.
      return zlib_encode(input, 31);
    case etapi::ContentCoding::Deflate:
      return zlib_encode(input, 15);
    case etapi::ContentCoding::Brotli: {
      std::size_t size = BrotliEncoderMaxCompressedSize(input.size());
      std::string out(size, '\0');
      // size goes in as the buffer's capacity and comes back as the bytes written.
      BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, input.size(),
                            reinterpret_cast<const uint8_t*>(input.data()), &size,
                            reinterpret_cast<uint8_t*>(out.data()));
      out.resize(size);
      return out;
    }
    case etapi::ContentCoding::Zstd: {
      std::string out(ZSTD_compressBound(input.size()), '\0');
      out.resize(ZSTD_compress(out.data(), out.size(), input.data(), input.size(), 3));
      return out;
    }
    case etapi::ContentCoding::Identity:
      break;
  }
  return input;
}

}  // namespace torvane::testing
