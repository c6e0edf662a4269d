// The request gate and the error body: header variants against the token, and the body's bytes.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "lib/http/api_error.h"
#include "lib/http/token_check.h"

namespace torvane::http {
namespace {

// Builds a request head with one Authorization header for each value, in the given order; an empty
// list gives a request without that header.
HttpRequestHead request_with(const std::vector<std::string>& authorization_values) {
  HttpRequestHead head;
  head.method(http::verb::get);
  head.target("/api/info");
  // insert() adds a header beside those of the same name, where set() would replace them. The rows
  // with two headers depend on it: with set() only the last value would reach the gate.
  for (const auto& value : authorization_values) head.insert(http::field::authorization, value);
  return head;
}

// One row of the gate's table: token is what the server holds, authorization what the client
// sends. The body is compared only when accepted is false, so accepted rows leave it empty.
struct GateCase {
  const char* name;
  std::string token;
  std::vector<std::string> authorization;
  bool accepted;
  std::string body;  // of the refusal
};

TEST(Gate, HeaderVariantsAgainstTheToken) {
  const std::string invalid = R"({"code":"unauthorized","error":"invalid token"})";
  // An unset token gets the same code and status as a wrong one; only the message tells the two
  // apart.
  const std::string misconfigured = R"({"code":"unauthorized","error":"server misconfigured: no auth token set"})";
  // The scheme word matches without regard to case but the token does not, so "bearer tok" passes
  // and "Bearer TOK" is refused. "Bearex" has the length of "Bearer", so skipping seven characters
  // without comparing them would let it in. With two headers the first decides, whether it is the
  // right one or the wrong one.
  const std::vector<GateCase> cases = {
      {"no header", "tok", {}, false, invalid},
      {"right", "tok", {"Bearer tok"}, true, ""},
      {"scheme in lower case", "tok", {"bearer tok"}, true, ""},
      {"scheme in upper case", "tok", {"BEARER tok"}, true, ""},
      {"scheme in mixed case", "tok", {"bEaReR tok"}, true, ""},
      {"token in another case", "tok", {"Bearer TOK"}, false, invalid},
      {"another scheme of the same length", "tok", {"Bearex tok"}, false, invalid},
      {"a letter for the space", "tok", {"Bearer@tok"}, false, invalid},
      {"no scheme word", "tok", {"tok"}, false, invalid},
      {"two spaces", "tok", {"Bearer  tok"}, false, invalid},
      {"one character changed", "tok", {"Bearer tol"}, false, invalid},
      {"byte above 0x7E makes the value empty", "t\xc3\xa9", {"Bearer t\xc3\xa9"}, false, invalid},
      {"a tab is readable", "a\tb", {"Bearer a\tb"}, true, ""},
      {"first of two headers wrong", "tok", {"Bearer bad", "Bearer tok"}, false, invalid},
      {"first of two headers right", "tok", {"Bearer tok", "Bearer bad"}, true, ""},
      {"empty token refuses even the matching header", "", {"Bearer "}, false, misconfigured},
      {"empty token without header", "", {}, false, misconfigured},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServerState state;
    state.token = c.token;
    auto passed = admit_request(request_with(c.authorization), &state);
    // A mismatch ends the whole test, not just this row, because error() below may be read only
    // when the request was refused.
    ASSERT_EQ(passed.has_value(), c.accepted);
    if (c.accepted) continue;
    const std::optional<HttpResponse> refusal = api_error_response(passed.error());
    EXPECT_EQ(refusal->result_int(), 401u);
    EXPECT_EQ(refusal->body(), c.body);
    EXPECT_EQ((*refusal)[http::field::content_type], "application/json");
    // The 401 comes without a challenge header; adding one to the gate's answer would fail each
    // refused row.
    EXPECT_EQ(refusal->find(http::field::www_authenticate), refusal->end());
  }
}

TEST(Gate, WithoutStateAnswersInternal) {
  // The header is well formed, so the null state alone decides, and the answer is 500 rather than
  // 401.
  auto passed = admit_request(request_with({"Bearer tok"}), nullptr);
  ASSERT_FALSE(passed);
  const std::optional<HttpResponse> refusal = api_error_response(passed.error());
  EXPECT_EQ(refusal->result_int(), 500u);
  EXPECT_EQ(refusal->body(), R"({"code":"internal","error":"server state missing"})");
}

// An error that carries no code, or a kind of another area's enum with the same value as a code,
// is the server's own failure.
TEST(ErrorBody, AnErrorWithoutACodeAnswersInternal) {
  enum class OtherArea { First, Second, Third };
  for (const Error& failure : {Error::text("boom"), Error::of_kind(OtherArea::First, Error::text("boom")),
                               Error::of_kind(OtherArea::Second, Error::text("boom"))}) {
    // Wrapping with of_kind leaves the text as it was: the plain error and both wrapped ones give
    // the same body.
    const HttpResponse response = api_error_response(failure);
    EXPECT_EQ(response.result_int(), 500u);
    EXPECT_EQ(response.body(), R"({"code":"internal","error":"boom"})");
  }
}

TEST(ErrorBody, CodeComesFirstAndTheDetailIsEscaped) {
  HttpResponse response = api_error_response(ApiErrorCode::Invalid, "bad \"quote\"\nnext line \xc3\xa9");
  EXPECT_EQ(response.result_int(), 400u);
  // The quotes and the line feed are escaped, while the UTF-8 bytes C3 A9 pass through unchanged.
  // The whole string is compared, so key order and spacing count too.
  EXPECT_EQ(response.body(), "{\"code\":\"invalid\",\"error\":\"bad \\\"quote\\\"\\nnext line \xc3\xa9\"}");
  // The only header is the content type, with no charset.
  std::size_t headers = 0;
  // A Content-Length field would be counted here as well, so the function must not set one itself.
  for (auto it = response.begin(); it != response.end(); ++it) ++headers;
  EXPECT_EQ(headers, 1u);
  EXPECT_EQ(response[http::field::content_type], "application/json");
}

TEST(ErrorBody, CodeTable) {
  struct Row {
    ApiErrorCode code;
    std::string name;
    unsigned status;
  };
  const std::vector<Row> rows = {{ApiErrorCode::Invalid, "invalid", 400},
                                 {ApiErrorCode::Unauthorized, "unauthorized", 401},
                                 {ApiErrorCode::NotFound, "not_found", 404},
                                 {ApiErrorCode::Internal, "internal", 500},
                                 {ApiErrorCode::PreconditionFailed, "precondition_failed", 412}};
  // A size mismatch has to stop the test, because the loop indexes both tables with the same i.
  // Order matters too: row i is compared with row i.
  ASSERT_EQ(api_error_codes().size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(api_error_codes()[i].code, rows[i].code);
    EXPECT_EQ(api_error_codes()[i].name, rows[i].name);
    EXPECT_EQ(api_error_codes()[i].status, rows[i].status);
    EXPECT_EQ(api_error_response(rows[i].code, "x").result_int(), rows[i].status);
    // A failure carries its code to the edge, where its answer is written.
    EXPECT_EQ(api_error_response(api_failure(rows[i].code, "x").error()).body(), api_error_body(rows[i].code, "x"));
  }
}

// Every status an error answer can carry names its code; the server's own refusals of a
// request it cannot take are "invalid", and each code's own status is among its rows.
TEST(ErrorBody, StatusesNameTheirCodes) {
  // Several statuses share a code: 400, 408, 414, 431 and 501 all name Invalid, whose own status
  // is 400. Going from a code to its status and back keeps the code, but going from 408 to its
  // code and back gives 400.
  const std::vector<std::pair<unsigned, ApiErrorCode>> expected = {
      {400, ApiErrorCode::Invalid},  {401, ApiErrorCode::Unauthorized}, {404, ApiErrorCode::NotFound},
      {408, ApiErrorCode::Invalid},  {412, ApiErrorCode::PreconditionFailed}, {414, ApiErrorCode::Invalid},
      {431, ApiErrorCode::Invalid},  {500, ApiErrorCode::Internal},     {501, ApiErrorCode::Invalid}};
  std::vector<std::pair<unsigned, ApiErrorCode>> listed;
  for (const ApiErrorStatus& row : api_error_statuses()) listed.emplace_back(row.status, row.code);
  // Vector equality compares positions, so the table has to stay in this ascending order of
  // status.
  EXPECT_EQ(listed, expected);
  for (const ApiErrorCodeInfo& code : api_error_codes()) {
    // Stops before the next line would read through a null pointer.
    ASSERT_NE(api_error_status(code.status), nullptr) << code.name;
    EXPECT_EQ(api_error_status(code.status)->code, code.code);
  }
  // A status outside the table gives null, so callers have to test the pointer before they read
  // the code.
  EXPECT_EQ(api_error_status(200), nullptr);
}

TEST(ErrorBody, BlockingFailure) {
  HttpResponse response = blocking_failure_response(Error::text(std::string(kBlockingFailureText)));
  EXPECT_EQ(response.result_int(), 500u);
  // The length counts just the characters of the message in the body below, so a terminator
  // included in the constant would make it 47.
  EXPECT_EQ(kBlockingFailureText.size(), 46u);
  EXPECT_EQ(response.body(), R"({"code":"internal","error":"Blocking thread pool is shut down unexpectedly"})");
}

}  // namespace
}  // namespace torvane::http
