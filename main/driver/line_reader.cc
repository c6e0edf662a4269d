/*
 * Cuts standard input into lines inside one buffer, where begin_ to end_ marks the bytes read but
 * not yet given out. next() looks there for a newline first and calls fill() only when it finds
 * none, so lines that arrived together need no further read. fill() makes room, then read_more()
 * appends, or sets eof_.
 */
#include "main/driver/line_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "util/secret_wipe.h"

namespace torvane::driver {

std::optional<std::string_view> LineReader::next() {
  std::size_t searched = begin_;
  for (;;) {
    const void* found = end_ > searched ? std::memchr(buffer_.get() + searched, '\n', end_ - searched) : nullptr;
    if (found) {
      const auto at = static_cast<std::size_t>(static_cast<const char*>(found) - buffer_.get());
      std::string_view line(buffer_.get() + begin_, at - begin_);
      begin_ = at + 1;
      dropped_ = dropping_;
      dropping_ = false;
      return dropped_ ? std::string_view() : line;
    }
    // A last line without a newline is given once; begin_ then equals end_, so the next call
    // answers nothing.
    if (eof_) {
      dropped_ = dropping_;
      dropping_ = false;
      if (dropped_) return std::string_view();
      if (begin_ == end_) return std::nullopt;
      std::string_view line(buffer_.get() + begin_, end_ - begin_);
      begin_ = end_;
      return line;
    }
    if (dropping_) begin_ = end_ = 0;  // a dropped line's bytes are not kept
    const std::size_t searched_bytes = end_ - begin_;
    fill();
    searched = begin_ + searched_bytes;
  }
}

void LineReader::wipe(std::string_view line) { wipe_secret(const_cast<char*>(line.data()), line.size()); }

void LineReader::fill() {
  const std::size_t unread = end_ - begin_;
  // Each read gets at least kChunk free bytes: the first buffer is 65536 bytes, and a single
  // unread byte in it already makes the next fill double it to 131072.
  if (capacity_ - unread < kChunk) {
    const std::size_t grown = std::max(capacity_ * 2, unread + kChunk);
    std::unique_ptr<char[]> bigger;
    try {
      bigger = std::make_unique_for_overwrite<char[]>(grown);
    } catch (const std::bad_alloc&) {
      // The line cannot be held: it is read through to its end and answered as dropped.
      dropping_ = true;
      begin_ = end_ = 0;
      read_more();
      return;
    }
    if (unread > 0) std::memcpy(bigger.get(), buffer_.get() + begin_, unread);
    buffer_ = std::move(bigger);
    capacity_ = grown;
  } else if (begin_ > 0 && unread > 0) {
    std::memmove(buffer_.get(), buffer_.get() + begin_, unread);
  }
  begin_ = 0;
  end_ = unread;
  read_more();
}

void LineReader::read_more() {
  ssize_t got;
  do {
    got = ::read(STDIN_FILENO, buffer_.get() + end_, capacity_ - end_);
  } while (got < 0 && errno == EINTR);
  // A read error other than EINTR ends the input just as its real end does.
  if (got <= 0) {
    eof_ = true;
  } else {
    end_ += static_cast<std::size_t>(got);
  }
}

}  // namespace torvane::driver
