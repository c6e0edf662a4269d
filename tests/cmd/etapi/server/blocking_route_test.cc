// A route written as decode, job and answer: each step where it belongs, the early answer of a
// decoder, the pool's failures answered in one place, and the parsed body handed to a JSON row.
#include "cmd/etapi/server/blocking_route.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "cmd/etapi/server/etapi_app.h"

namespace torvane::etapi {
namespace {

// Runs routes built by blocking_route from a decoder, a job and an answer, and checks which thread
// each step runs on and what response comes out. Each test passes its route and a BlockingPool to
// handle(), which builds the request, drives the coroutine to its end on the calling thread and
// reduces the response to a status and a body. Lambdas that record something write to the test's
// locals by reference, so those are checked after handle() has returned.
struct Handled {
  unsigned status = 0;
  std::string body;
};

// Runs the handler on a request for `path` with the given parameters and body.
Handled handle(const EtapiHandler& handler, BlockingPool& pool, std::optional<json::Node> body = std::nullopt,
               std::vector<std::pair<std::string, std::string>> params = {}) {
  HttpRequestHead head;
  head.method(http::verb::post);
  head.target("/etapi/test");
  auto state = std::make_shared<const EtapiServerState>();
  // The one pool fills both pool slots, so a pool the test has shut down is the one the route
  // meets, whichever slot it uses.
  EtapiRequest request{{head, "/etapi/test", "", std::move(params), std::move(body), {}, pool, pool}, state};
  boost::asio::io_context io;
  std::optional<HttpResponse> response;
  // detached drops an exception that leaves the handler, so a throw would show up only as an empty
  // response.
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { response = co_await handler(request); }, boost::asio::detached);
  // The spawned coroutine counts as outstanding work, so run() does not return while the job is
  // still on the pool.
  io.run();
  EXPECT_TRUE(response);
  if (!response) return {};
  return {response->result_int(), response->body()};
}

TEST(BlockingRoute, DecodesHereRunsTheJobOnThePoolAndAnswersHere) {
  BlockingPool pool(2);
  const auto here = std::this_thread::get_id();
  std::thread::id decoded_on, ran_on, answered_on;
  const EtapiHandler route = blocking_route(
      [&](EtapiRequest& request) {
        decoded_on = std::this_thread::get_id();
        return on_note(request);
      },
      [&](const EtapiServerState&, NoteInput<Nothing>& in) {
        // No lock is needed: the answer waits for the job's result, and the ids are compared after
        // that.
        ran_on = std::this_thread::get_id();
        return in.id + "/" + in.wid;
      },
      [&](EtapiRequest&, std::string out) {
        answered_on = std::this_thread::get_id();
        return json_response("\"" + out + "\"");
      });
  // on_note takes the two parameters to in.id and in.wid, the job joins them to n1/w2, and the
  // answer adds the JSON quotes.
  const Handled handled = handle(route, pool, std::nullopt, {{"id", "n1"}, {"wid", "w2"}});
  EXPECT_EQ(handled.status, 200u);
  EXPECT_EQ(handled.body, "\"n1/w2\"");
  EXPECT_EQ(decoded_on, here);
  EXPECT_NE(ran_on, here);
  EXPECT_EQ(answered_on, here);
}

TEST(BlockingRoute, EarlyAnswersAndFailuresOfThePool) {
  BlockingPool pool(2);
  // Shared by the first and last routes; neither may run its job, so it is not reset between them.
  bool ran = false;
  const auto answer = [](EtapiRequest&, int out) { return json_response(std::to_string(out)); };
  const EtapiHandler refused_query = blocking_route(
      [](EtapiRequest&) { return from_query<int>(fail("missing field `q`")); },
      [&](const EtapiServerState&, int&) {
        ran = true;
        return 1;
      },
      answer);
  Handled handled = handle(refused_query, pool);
  EXPECT_EQ(handled.status, 400u);
  EXPECT_EQ(handled.body, R"({"code":"invalid","error":"Query deserialize error: missing field `q`"})");
  EXPECT_FALSE(ran);

  const EtapiHandler throwing = blocking_route(
      [](EtapiRequest&) { return Decoded<int>(1); },
      [](const EtapiServerState&, int&) -> int { throw std::runtime_error("boom"); }, answer);
  handled = handle(throwing, pool);
  EXPECT_EQ(handled.status, 500u);
  // The body is JSON, so the quotes around boom arrive escaped, and the raw string looks for the
  // backslashes too.
  EXPECT_NE(handled.body.find(R"(panicked with message \"boom\")"), std::string::npos) << handled.body;

  // Shut down only now, because the throwing route needs a running pool. The next decoder
  // succeeds, so its 500 comes from handing over the job.
  pool.shut_down();
  const EtapiHandler after_shut_down = blocking_route(
      [](EtapiRequest&) { return Decoded<int>(1); },
      [&](const EtapiServerState&, int& in) {
        ran = true;
        return in;
      },
      answer);
  handled = handle(after_shut_down, pool);
  EXPECT_EQ(handled.status, 500u);
  EXPECT_EQ(handled.body, R"({"code":"internal","error":"Blocking thread pool is shut down unexpectedly"})");
  EXPECT_FALSE(ran);
}

TEST(BlockingRoute, AJsonRowsDecoderIsHandedTheParsedBody) {
  BlockingPool pool(2);
  const EtapiHandler route = blocking_route(
      [](EtapiRequest&, const json::Node& body) -> Decoded<std::string> {
        if (body.kind != json::Kind::String) {
          return std::unexpected(json_deserialize_error_response("invalid type: not a string"));
        }
        return std::string(body.string);
      },
      [](const EtapiServerState&, std::string& text) { return text.size(); },
      [](EtapiRequest&, std::size_t size) { return json_response(std::to_string(size)); });
  Handled handled = handle(route, pool, *json::read_node("\"four\""));
  EXPECT_EQ(handled.status, 200u);
  EXPECT_EQ(handled.body, "4");
  // An empty array parses but is not a String node, so the decoder's own response is the answer.
  handled = handle(route, pool, *json::read_node("[]"));
  EXPECT_EQ(handled.status, 400u);
  EXPECT_EQ(handled.body, R"({"code":"invalid","error":"Json deserialize error: invalid type: not a string"})");
  // On a row that reads no JSON body there is none to hand over: the handler's failure.
  handled = handle(route, pool);
  EXPECT_EQ(handled.status, 500u);
  EXPECT_EQ(handled.body, R"({"code":"internal","error":"request handler failed"})");
}

}  // namespace
}  // namespace torvane::etapi
