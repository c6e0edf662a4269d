// The driver's input: lines of standard input, read with read(2) into one buffer that grows to
// the longest line. A line too long to hold in memory is read through and dropped, and said so,
// rather than ending the driver.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

namespace torvane::driver {

class LineReader {
 public:
  // The next line without its newline (a last line may lack one), or nothing at the end. The
  // view lies in the reader's buffer and holds until the next call.
  std::optional<std::string_view> next();

  // Overwrites the last line given, once read: its command's data is secret.
  void wipe(std::string_view line);

  // Whether the line just given stands for one too long to hold in memory, which was read
  // through and dropped.
  bool dropped() const { return dropped_; }

 private:
  static constexpr std::size_t kChunk = 1 << 16;

  // Moves the unread bytes to the front, grows the buffer when they fill most of it, and reads
  // what is there.
  void fill();
  void read_more();

  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  bool dropping_ = false;
  bool dropped_ = false;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
};

}  // namespace torvane::driver
