#include "lib/http/token_check.h"

#include <string>

#include "lib/http/api_error.h"

namespace torvane::etapi {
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
  constexpr std::string_view kScheme = "Bearer ";
  if (presented.size() != kScheme.size() + state.token.text().size()) {
    return api_failure(ApiErrorCode::Unauthorized, "invalid token");
  }
  // "Bearer {token}" compared in constant time, without building it for every request.
  unsigned char difference = 0;
  for (std::size_t i = 0; i < presented.size(); ++i) {
    const char wanted = i < kScheme.size() ? kScheme[i] : state.token.text()[i - kScheme.size()];
    difference |= static_cast<unsigned char>(presented[i]) ^ static_cast<unsigned char>(wanted);
  }
  if (difference != 0) return api_failure(ApiErrorCode::Unauthorized, "invalid token");
  return {};
}

Result<void> admit_request(const HttpRequestHead& request, const HttpServerState* state) {
  if (state == nullptr) return api_failure(ApiErrorCode::Internal, "server state missing");
  return check_bearer_token(request, *state);
}

}  // namespace torvane::etapi
