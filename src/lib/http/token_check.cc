#include "lib/http/token_check.h"

#include <string>

#include "lib/http/api_error.h"

namespace torvane::http {
namespace {

// A header value with a byte outside visible ASCII (tab allowed) cannot be read as text.
std::string_view presented_value(const HttpRequestHead& request) {
  auto found = request.find(http::field::authorization);
  if (found == request.end()) return {};
  std::string_view value = found->value();
  for (unsigned char c : value) {
    if ((c < 0x20 || c > 0x7E) && c != '\t') return {};
  }
  return value;
}

}  // namespace

Result<void> check_bearer_token(const HttpRequestHead& request, const HttpServerState& state) {
  if (state.token.empty()) {
    return api_failure(ApiErrorCode::Unauthorized, "server misconfigured: no auth token set");
  }
  const std::string_view presented = presented_value(request);
  // The scheme word is case-insensitive, as every HTTP authentication scheme is; one space
  // follows it, and the token itself is compared exactly.
  constexpr std::string_view kScheme = "bearer ";
  if (presented.size() != kScheme.size() + state.token.text().size()) {
    return api_failure(ApiErrorCode::Unauthorized, "invalid token");
  }
  // Compared in constant time, without building "Bearer {token}" for every request.
  unsigned char difference = 0;
  for (std::size_t i = 0; i < presented.size(); ++i) {
    const auto byte = static_cast<unsigned char>(presented[i]);
    if (i < kScheme.size()) {
      // Folding 0x20 into a letter is a lower-casing only for letters; the space must match as is.
      const unsigned char fold = kScheme[i] == ' ' ? 0 : 0x20;
      difference |= static_cast<unsigned char>((byte | fold) ^ static_cast<unsigned char>(kScheme[i]));
    } else {
      difference |= byte ^ static_cast<unsigned char>(state.token.text()[i - kScheme.size()]);
    }
  }
  if (difference != 0) return api_failure(ApiErrorCode::Unauthorized, "invalid token");
  return {};
}

Result<void> admit_request(const HttpRequestHead& request, const HttpServerState* state) {
  if (state == nullptr) return api_failure(ApiErrorCode::Internal, "server state missing");
  return check_bearer_token(request, *state);
}

}  // namespace torvane::http
