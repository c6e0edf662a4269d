/*
 * Builds the server's JSON error answers from a code and a detail text. api_failure stores the
 * code as the error's kind, and the api_error_response overload for an Error finds it again and
 * takes status and name from the code table.
 */
#include "lib/http/api_error.h"

#include <algorithm>
#include <array>

#include "util/json_append.h"

namespace torvane::http {
namespace {

// The rows must stand in the order of the enum, because api_error_info uses the code as an index:
// PreconditionFailed has the value 4 and so comes last, after 500.
constexpr std::array<ApiErrorCodeInfo, 5> kCodes{{
    {ApiErrorCode::Invalid, "invalid", 400},
    {ApiErrorCode::Unauthorized, "unauthorized", 401},
    {ApiErrorCode::NotFound, "not_found", 404},
    {ApiErrorCode::Internal, "internal", 500},
    {ApiErrorCode::PreconditionFailed, "precondition_failed", 412},
}};

// Several statuses share Invalid, so the way back is not the same: 408 maps to Invalid, whose own
// status is 400.
constexpr std::array<ApiErrorStatus, 9> kStatuses{{
    {400, ApiErrorCode::Invalid},
    {401, ApiErrorCode::Unauthorized},
    {404, ApiErrorCode::NotFound},
    {408, ApiErrorCode::Invalid},
    {412, ApiErrorCode::PreconditionFailed},
    {414, ApiErrorCode::Invalid},
    {431, ApiErrorCode::Invalid},
    {500, ApiErrorCode::Internal},
    {501, ApiErrorCode::Invalid},
}};

}  // namespace

std::span<const ApiErrorCodeInfo> api_error_codes() { return kCodes; }

const ApiErrorCodeInfo& api_error_info(ApiErrorCode code) {
  return kCodes[static_cast<std::size_t>(code)];
}

std::span<const ApiErrorStatus> api_error_statuses() { return kStatuses; }

const ApiErrorStatus* api_error_status(unsigned status) {
  // A status without a row, such as 403, gives null, so callers have to check.
  for (const ApiErrorStatus& row : kStatuses) {
    if (row.status == status) return &row;
  }
  return nullptr;
}

std::string api_error_body(ApiErrorCode code, std::string_view detail) {
  struct ApiErrorBody {
    std::string_view code;
    std::string_view error;
  };
  static const json::OutFields<ApiErrorBody> fields{
      .fields = {json::out_field("code", &ApiErrorBody::code), json::out_field("error", &ApiErrorBody::error)},
  };
  return json::record_text(ApiErrorBody{api_error_info(code).name, detail}, fields);
}

HttpResponse api_error_response(ApiErrorCode code, std::string_view detail) {
  HttpResponse response =
      make_response(static_cast<http::status>(api_error_info(code).status), api_error_body(code, detail));
  response.set(http::field::content_type, "application/json");
  return response;
}

std::unexpected<Error> api_failure(ApiErrorCode code, std::string detail) {
  return fail_kind(code, Error::text(std::move(detail)));
}

HttpResponse api_error_response(const Error& failure) {
  const auto known = std::find_if(kCodes.begin(), kCodes.end(),
                                  [&](const ApiErrorCodeInfo& info) { return failure.is(info.code); });
  // A kind that matches no row answers as Internal, with status 500.
  return api_error_response(known != kCodes.end() ? known->code : ApiErrorCode::Internal, failure.message);
}

HttpResponse blocking_failure_response(const Error& failure) {
  // The error's kind is ignored: even one carrying NotFound answers 500 here.
  return api_error_response(ApiErrorCode::Internal, failure.message);
}

HttpResponse not_found_fallback_response() { return make_response(http::status::not_found); }

}  // namespace torvane::http
