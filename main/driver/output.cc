#include "main/driver/output.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "util/base64.h"
#include "util/json_write.h"

namespace torvane::driver {
namespace {

std::mutex out_mutex;

// Writes all of `parts` (changing them); the caller holds out_mutex.
void write_all(iovec* next, int count) {
  while (count > 0) {
    ssize_t written = ::writev(STDOUT_FILENO, next, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // the reader has gone; nothing is left to tell
    }
    auto left = static_cast<std::size_t>(written);
    while (count > 0 && left >= next->iov_len) {
      left -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + left;
      next->iov_len -= left;
    }
  }
}

// A raw-bytes reply as {"bytes": BASE64}, encoded and written block by block under the output
// lock: the line stays whole without a second copy of a large body in memory.
void write_bytes_line(std::string_view bytes) {
  constexpr std::size_t kBlock = 3 << 18;
  std::string encoded;
  encoded.reserve(std::min(bytes.size(), kBlock) / 3 * 4 + 16);
  std::lock_guard lock(out_mutex);
  encoded = "{\"bytes\":\"";
  do {
    const std::string_view block = bytes.substr(0, kBlock);
    bytes.remove_prefix(block.size());
    append_base64(encoded, block);
    if (bytes.empty()) encoded += "\"}\n";
    iovec part{encoded.data(), encoded.size()};
    write_all(&part, 1);
    encoded.clear();
  } while (!bytes.empty());
}

}  // namespace

// The pieces go out with a single writev, so a large reply is not copied into an envelope first.
void write_line(std::initializer_list<std::string_view> pieces) {
  iovec parts[8];
  int count = 0;
  for (std::string_view piece : pieces) {
    if (!piece.empty()) parts[count++] = iovec{const_cast<char*>(piece.data()), piece.size()};
  }
  parts[count++] = iovec{const_cast<char*>("\n"), 1};
  std::lock_guard lock(out_mutex);
  write_all(parts, count);
}

void print_line(std::string_view line) { write_line({line}); }

std::string json_text(std::string_view text) {
  std::string out;
  json::append_json_string(out, text);
  return out;
}

std::string error_line(std::string_view text) {
  std::string line = "{\"error\":";
  json::append_json_string(line, text);
  line += '}';
  return line;
}

void print_error(std::string_view text) { print_line(error_line(text)); }

void print_reply(const Reply& reply) {
  switch (reply.kind) {
    case Reply::Kind::Json:
      write_line({"{\"ok\":", reply.data, "}"});
      return;
    case Reply::Kind::Bytes:
      write_bytes_line(reply.data);
      return;
    case Reply::Kind::Failure:
      print_error(reply.data);
      return;
  }
}

}  // namespace torvane::driver
