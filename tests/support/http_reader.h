// A strict reader of HTTP/1.1 responses, written from the message syntax alone so that tests of
// our server never judge its answers with the library it is built on. It takes bytes as they
// arrive and answers one response at a time; bytes past a response stay for the next one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace torvane::testing {

struct HttpReply {
  int status = 0;
  std::string body;
  std::optional<std::string> content_type;
  std::optional<std::string> content_encoding;
  bool keep_alive = true;
  std::size_t header_count = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in their order, names as sent

  // The first header of that name (any letter case); none when absent.
  std::optional<std::string> header(std::string_view name) const;
};

namespace http_detail {

inline char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A token character of a field name.
inline bool is_tchar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

inline std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Whether a comma-separated header value lists the token (any letter case).
inline bool lists_token(std::string_view value, std::string_view token) {
  while (true) {
    const std::size_t comma = value.find(',');
    if (same_name(trim_ows(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

inline std::optional<std::uint64_t> decimal(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

inline std::optional<std::uint64_t> hexadecimal(std::string_view text) {
  if (text.empty() || text.size() > 15) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint64_t>(digit);
  }
  return value;
}

}  // namespace http_detail

inline std::optional<std::string> HttpReply::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (http_detail::same_name(key, name)) return value;
  }
  return std::nullopt;
}

// Reads responses from bytes handed in by `more`, a callable that appends what arrives to the
// string it is given and answers false at the end of the stream or on an error.
class HttpResponseReader {
 public:
  enum class Outcome { Complete, Malformed, Ended };

  // One whole response. A response to a HEAD request has no body however its headers read.
  template <class More>
  Outcome read(More&& more, HttpReply& reply, bool head_request = false) {
    reply = HttpReply{};
    std::size_t head_end = 0;
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (buffer_.size() > kHeadLimit) return Outcome::Malformed;
      if (!more(buffer_)) return Outcome::Ended;
    }
    const std::string head = buffer_.substr(0, head_end + 2);
    buffer_.erase(0, head_end + 4);
    std::optional<bool> version_1_1;
    if (!read_head(head, reply, version_1_1)) return Outcome::Malformed;

    const auto connection = reply.header("Connection");
    reply.keep_alive = *version_1_1 ? !(connection && http_detail::lists_token(*connection, "close"))
                                    : (connection && http_detail::lists_token(*connection, "keep-alive"));
    reply.content_type = reply.header("Content-Type");
    reply.content_encoding = reply.header("Content-Encoding");

    // No body: informational answers, 204, 304 and the answer to HEAD.
    if (head_request || reply.status / 100 == 1 || reply.status == 204 || reply.status == 304) return Outcome::Complete;

    std::optional<std::string> transfer_coding;
    std::optional<std::uint64_t> length;
    for (const auto& [name, value] : reply.headers) {
      if (http_detail::same_name(name, "Transfer-Encoding")) {
        if (transfer_coding) return Outcome::Malformed;
        transfer_coding = value;
      } else if (http_detail::same_name(name, "Content-Length")) {
        const auto parsed = http_detail::decimal(value);
        if (!parsed || (length && *length != *parsed)) return Outcome::Malformed;
        length = parsed;
      }
    }
    if (transfer_coding) {
      if (length || !http_detail::same_name(*transfer_coding, "chunked")) return Outcome::Malformed;
      return read_chunked(more, reply.body);
    }
    if (length) {
      while (buffer_.size() < *length) {
        if (!more(buffer_)) return Outcome::Ended;
      }
      reply.body = buffer_.substr(0, *length);
      buffer_.erase(0, *length);
      return Outcome::Complete;
    }
    // Neither: the body runs to the end of the stream.
    while (more(buffer_)) {
    }
    reply.body = std::move(buffer_);
    buffer_.clear();
    reply.keep_alive = false;
    return Outcome::Complete;
  }

  // Bytes read past the last response.
  std::size_t pending() const { return buffer_.size(); }

 private:
  static constexpr std::size_t kHeadLimit = 1 << 20;

  // The status line and the fields, each line ending in CR LF.
  static bool read_head(std::string_view head, HttpReply& reply, std::optional<bool>& version_1_1) {
    std::size_t line_end = head.find("\r\n");
    const std::string_view status_line = head.substr(0, line_end);
    // HTTP-version SP 3DIGIT SP reason-phrase
    if (status_line.size() < 13 || !status_line.starts_with("HTTP/1.") || status_line[8] != ' ' ||
        status_line[12] != ' ') {
      return false;
    }
    if (status_line[7] != '0' && status_line[7] != '1') return false;
    version_1_1 = status_line[7] == '1';
    const auto status = http_detail::decimal(status_line.substr(9, 3));
    if (!status || *status < 100 || *status > 599) return false;
    reply.status = static_cast<int>(*status);
    for (char c : status_line.substr(13)) {
      if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    head.remove_prefix(line_end + 2);
    while (!head.empty()) {
      line_end = head.find("\r\n");
      if (line_end == std::string_view::npos) return false;
      const std::string_view line = head.substr(0, line_end);
      head.remove_prefix(line_end + 2);
      const std::size_t colon = line.find(':');
      if (colon == 0 || colon == std::string_view::npos) return false;
      const std::string_view name = line.substr(0, colon);
      for (char c : name) {
        if (!http_detail::is_tchar(c)) return false;
      }
      const std::string_view value = http_detail::trim_ows(line.substr(colon + 1));
      for (char c : value) {
        if ((c < 0x20 && c != '\t') || c == 0x7f || c == '\r' || c == '\n') return false;
      }
      reply.headers.emplace_back(std::string(name), std::string(value));
      ++reply.header_count;
    }
    return true;
  }

  // chunk = chunk-size [ chunk-ext ] CRLF chunk-data CRLF; the last chunk is "0", then trailer
  // fields and an empty line.
  template <class More>
  Outcome read_chunked(More&& more, std::string& body) {
    while (true) {
      std::size_t line_end = 0;
      while ((line_end = buffer_.find("\r\n")) == std::string::npos) {
        if (!more(buffer_)) return Outcome::Ended;
      }
      std::string_view size_text = std::string_view(buffer_).substr(0, line_end);
      size_text = size_text.substr(0, size_text.find(';'));
      const auto size = http_detail::hexadecimal(http_detail::trim_ows(size_text));
      if (!size) return Outcome::Malformed;
      buffer_.erase(0, line_end + 2);
      if (*size == 0) break;
      while (buffer_.size() < *size + 2) {
        if (!more(buffer_)) return Outcome::Ended;
      }
      if (buffer_.compare(*size, 2, "\r\n") != 0) return Outcome::Malformed;
      body.append(buffer_, 0, *size);
      buffer_.erase(0, *size + 2);
    }
    // Trailer fields, up to the empty line.
    while (true) {
      std::size_t line_end = 0;
      while ((line_end = buffer_.find("\r\n")) == std::string::npos) {
        if (!more(buffer_)) return Outcome::Ended;
      }
      buffer_.erase(0, line_end + 2);
      if (line_end == 0) return Outcome::Complete;
    }
  }

  std::string buffer_;
};

}  // namespace torvane::testing
