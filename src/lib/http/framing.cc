/*
 * Decides from a parsed request head whether the end of its body can be told and whether its Host
 * is acceptable, and splits the request target into its parts. check_request_framing returns the
 * transfer codings still to be undone, or a refusal whose kind refusal_status maps to the HTTP
 * status. The session runs this check before routing and closes the connection on a refusal; the
 * target is split only for heads that passed.
 */
#include "lib/http/framing.h"

#include <fmt/format.h>

#include "lib/http/http_syntax.h"
#include "util/ascii.h"

namespace torvane::http {
namespace {

// The kind travels inside the error so that refusal_status can later tell 501 from 400 without
// looking at the text.
std::unexpected<Error> refuse(FramingRefusal kind, std::string why) {
  return fail_kind(kind, Error::text(std::move(why)));
}

// Plain ASCII ranges, unlike the <cctype> functions, do not depend on the locale and accept
// negative char values.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// unreserved / sub-delims (RFC 3986), the characters of a host name besides escapes.
bool is_name_char(char c) {
  static constexpr std::string_view others = "-._~!$&'()*+,;=";
  return is_alpha(c) || is_digit(c) || others.find(c) != std::string_view::npos;
}

// An empty port passes, so "example.com:" is accepted.
bool is_port(std::string_view text) {
  for (char c : text) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// uri-host [ ":" port ]; an empty host is allowed (a target without an authority).
bool is_host_value(std::string_view value) {
  if (value.starts_with('[')) {
    const std::size_t close = value.find(']');
    // Refuses a missing bracket and the empty "[]". In "[::1]:8080" the bracket is at 4, the
    // inside is "::1" and the rest ":8080". Only the characters inside are checked, not the form
    // of the address.
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : value.substr(1, close - 1)) {
      if (!is_name_char(c) && c != ':') return false;
    }
    std::string_view rest = value.substr(close + 1);
    return rest.empty() || (rest.front() == ':' && is_port(rest.substr(1)));
  }
  // The first colon ends the name, so an address without brackets such as "::1" fails: its port
  // would be ":1".
  const std::size_t colon = value.find(':');
  const std::string_view name = value.substr(0, colon);
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '%') {
      // Both hex digits must exist: in "a%4" i is 1 and the size 3, so it is refused before
      // reading past the end.
      if (i + 2 >= name.size() || !is_hex(name[i + 1]) || !is_hex(name[i + 2])) return false;
      i += 2;
    } else if (!is_name_char(name[i])) {
      return false;
    }
  }
  return colon == std::string_view::npos || is_port(value.substr(colon + 1));
}

Result<void> check_host(const HttpRequestHead& head) {
  std::size_t hosts = 0;
  std::string_view value;
  for (const auto& field : head) {
    if (field.name() != http::field::host) continue;
    // Every line is counted, since a lookup by name would show only the first of several.
    ++hosts;
    value = field.value();
  }
  if (hosts > 1) return refuse(FramingRefusal::BadRequest, "more than one Host");
  if (hosts == 0) {
    // Beast writes the version as major times ten plus minor, so 11 is HTTP/1.1. Older requests
    // may leave Host out.
    if (head.version() >= 11) return refuse(FramingRefusal::BadRequest, "no Host");
    return {};
  }
  if (!is_host_value(trim_http_ows(value))) return refuse(FramingRefusal::BadRequest, "a Host that names no host");
  return {};
}

// Every Transfer-Encoding line, as one list.
std::optional<std::string> transfer_encoding(const HttpRequestHead& head) {
  // An empty header line still gives a list, so it is refused later instead of passing for no
  // Transfer-Encoding.
  std::optional<std::string> list;
  for (const auto& field : head) {
    if (field.name() != http::field::transfer_encoding) continue;
    if (list) *list += ',';
    else list.emplace();
    list->append(field.value());
  }
  return list;
}

}  // namespace

http::status refusal_status(const Error& refusal) {
  return refusal.is(FramingRefusal::NotImplemented) ? http::status::not_implemented : http::status::bad_request;
}

Result<std::vector<ContentCoding>> check_request_framing(const HttpRequestHead& head, bool parser_chunked) {
  std::vector<ContentCoding> undo;
  const auto list = transfer_encoding(head);
  if (list) {
    // HTTP/1.0 has no transfer codings: its framing is faulty whatever else it says.
    if (head.version() < 11) return refuse(FramingRefusal::BadRequest, "Transfer-Encoding in HTTP/1.0");
    // The two headers could give different ends for the same body, so neither is trusted.
    if (head.find(http::field::content_length) != head.end()) {
      return refuse(FramingRefusal::BadRequest, "Transfer-Encoding beside Content-Length");
    }
    // The list as written: a coding's name, and whether parameters follow it.
    struct Coding {
      std::string_view name;
      bool parameters = false;
    };
    std::vector<Coding> codings;
    std::size_t start = 0;
    while (start <= list->size()) {
      std::size_t comma = list->find(',', start);
      if (comma == std::string::npos) comma = list->size();
      // Cut from a view of the list, because substr on the string itself would make a temporary
      // that the stored names would outlive.
      const std::string_view element = trim_http_ows(std::string_view(*list).substr(start, comma - start));
      start = comma + 1;
      if (element.empty()) continue;  // empty list elements count for nothing
      const std::size_t semicolon = element.find(';');
      const std::string_view name = trim_http_ows(element.substr(0, semicolon));
      if (!is_http_token(name)) return refuse(FramingRefusal::BadRequest, "an unreadable Transfer-Encoding");
      codings.push_back({name, semicolon != std::string_view::npos});
    }
    // Without chunked last (and framed so by the parser) the body's end cannot be told.
    if (codings.empty() || !ascii_iequals(codings.back().name, "chunked") || codings.back().parameters ||
        !parser_chunked) {
      return refuse(FramingRefusal::BadRequest, "Transfer-Encoding without chunked last");
    }
    // Beast's parser removes the chunk framing itself, so only the codings beneath it remain to be
    // undone.
    codings.pop_back();
    for (const Coding& coding : codings) {
      // Looked for before the decodable codings are, so a repeated chunked gets 400 and not 501.
      if (ascii_iequals(coding.name, "chunked")) return refuse(FramingRefusal::BadRequest, "chunked twice");
    }
    // No coding we decode takes parameters.
    for (auto it = codings.rbegin(); it != codings.rend(); ++it) {
      const auto known = content_coding_named(it->name);
      if (!known || it->parameters) {
        return refuse(FramingRefusal::NotImplemented, "a transfer coding the server does not decode");
      }
      undo.push_back(*known);
    }
    if (undo.size() > kMaxContentCodings) {
      return refuse(FramingRefusal::NotImplemented, fmt::format("more than {} transfer codings", kMaxContentCodings));
    }
  } else if (parser_chunked) {
    // The parser and the header disagree about the framing, so the body's end is in doubt.
    return refuse(FramingRefusal::BadRequest, "chunked without Transfer-Encoding");
  }
  TV_TRY(check_host(head));
  return undo;
}

RequestTarget split_request_target(std::string_view target) {
  RequestTarget out;
  std::string_view rest = target;
  if (!target.starts_with('/')) {
    const std::size_t colon = target.find("://");
    const std::string_view scheme = colon == std::string_view::npos ? std::string_view() : target.substr(0, colon);
    // Anything but an http or https URL, such as "*", is kept whole as the path. A target without
    // "://" has an empty scheme and returns here, so colon + 3 is computed only for a real
    // position.
    if (!ascii_iequals(scheme, "http") && !ascii_iequals(scheme, "https")) {
      out.path = target;
      return out;
    }
    std::string_view after = target.substr(colon + 3);
    const std::size_t end = after.find_first_of("/?#");
    out.scheme = scheme;
    out.authority = after.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : after.substr(end);
  }
  const std::size_t question = rest.find('?');
  out.path = rest.substr(0, question);
  // Only the first '?' separates, so "/a?b?c" has the query "b?c".
  if (question != std::string_view::npos) out.query = rest.substr(question + 1);
  if (out.path.empty()) out.path = "/";
  return out;
}

}  // namespace torvane::http
