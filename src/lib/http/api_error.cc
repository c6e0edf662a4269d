#include "lib/http/api_error.h"

#include <algorithm>
#include <array>

#include "util/json_append.h"

namespace torvane::etapi {
namespace {

constexpr std::array<ApiErrorCodeInfo, 5> kCodes{{
    {ApiErrorCode::Invalid, "invalid", 400,
     "The request was wrong (bad JSON, unknown group, quote not found\u2026); nothing changed"},
    {ApiErrorCode::Unauthorized, "unauthorized", 401, "Missing or wrong token"},
    {ApiErrorCode::NotFound, "not_found", 404, "No such note (or not visible to agents)"},
    {ApiErrorCode::Internal, "internal", 500, "Torvane couldn't complete it"},
    {ApiErrorCode::PreconditionFailed, "precondition_failed", 412,
     "The note is not the one the If-Match tag names (changed or gone since); nothing changed"},
}};

constexpr std::array<ApiErrorStatus, 9> kStatuses{{
    {400, ApiErrorCode::Invalid, kCodes[0].description},
    {401, ApiErrorCode::Unauthorized, kCodes[1].description},
    {404, ApiErrorCode::NotFound, kCodes[2].description},
    {408, ApiErrorCode::Invalid, "The body stopped arriving or took too long; nothing changed"},
    {412, ApiErrorCode::PreconditionFailed, kCodes[4].description},
    {414, ApiErrorCode::Invalid, "The request target is too long; nothing changed"},
    {431, ApiErrorCode::Invalid, "The request head is too large; nothing changed"},
    {500, ApiErrorCode::Internal, kCodes[3].description},
    {501, ApiErrorCode::Invalid, "A transfer coding the server does not decode; nothing changed"},
}};

}  // namespace

std::span<const ApiErrorCodeInfo> api_error_codes() { return kCodes; }

const ApiErrorCodeInfo& api_error_info(ApiErrorCode code) {
  return kCodes[static_cast<std::size_t>(code)];
}

std::span<const ApiErrorStatus> api_error_statuses() { return kStatuses; }

const ApiErrorStatus* api_error_status(unsigned status) {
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
  return api_error_response(known != kCodes.end() ? known->code : ApiErrorCode::Internal, failure.message);
}

HttpResponse blocking_failure_response(const Error& failure) {
  return api_error_response(ApiErrorCode::Internal, failure.message);
}

HttpResponse not_found_fallback_response() { return make_response(http::status::not_found); }

}  // namespace torvane::etapi
