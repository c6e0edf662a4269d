// What the page and the shell exchange through the real web view: a string reply with every
// escape comes back as the same string (and one only JavaScript can hold keeps its JSON form),
// long string arguments (one or several) arrive as the same strings, a channel's batches
// arrive as Uint8Arrays of exactly the bytes sent, and channel batches and events keep the one
// order in which they were sent, with nothing delivered on a channel after its release.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "gtk/gtk_shell.h"
#include "support/page_report.h"
#include "util/json.h"

namespace torvane {
namespace {

constexpr char kScript[] = R"JS((async () => {
  const api = window.__TORVANE__;
  const r = {};
  const text = await api.invoke("escapes", {});
  r.escapes = {type: typeof text, value: text};
  const lone = await api.invoke("lone_surrogate", {});
  r.lone = Array.from(lone, (c) => c.charCodeAt(0));
  r.number = await api.invoke("number", {});
  const long = text.repeat(600);
  const back = await api.invoke("echo", {n: 1, long, nested: {long}, short: text});
  r.long_back = back.long === long && back.nested.long === long && back.short === text && back.n === 1;
  const two = await api.invoke("echo_two", {a: long, b: long + "!", n: 2});
  r.two_back = two.a === long && two.b === long + "!" && two.n === 2;
  const log = [];
  const channel = new api.Channel();
  const finished = new Promise((resolve) => {
    channel.onmessage = (bytes) => log.push({type: bytes.constructor.name, bytes: Array.from(bytes)});
    api.listen("mark", (e) => { log.push({mark: e.payload}); if (e.payload === "end") resolve(); });
  });
  await api.invoke("stream", {onOutput: channel});
  await finished;
  r.log = log;
  await api.invoke("report", r);
})().catch((e) => window.__TORVANE__.invoke("report", {error: String(e)})))JS";

std::string every_escape() {
  std::string text;
  for (int c = 0; c < 0x80; ++c) text += static_cast<char>(c);
  return text + "\u00e9\u20ac\u2028\u2029\U0001F600";
}

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
  return bytes;
}

json::Value batch(std::string_view bytes) {
  json::Value values = json::Value::array();
  for (unsigned char c : bytes) values.push_back(c);
  return json::Value{{"type", "Uint8Array"}, {"bytes", values}};
}

TEST(PageValues, StringsBytesAndEventsReachThePageAsSent) {
  auto created = testing::reporting_page_shell("Torvane page values test", kScript);
  ASSERT_TRUE(created) << created.error().message;
  GtkShell& shell = **created;

  std::string all_bytes;
  for (int c = 0; c < 256; ++c) all_bytes += static_cast<char>(c);
  const std::string big = pattern(100'000);
  std::optional<json::Value> report;
  std::optional<json::Value> echoed;
  std::thread sender;
  shell.set_invoke_handler([&](Invocation call) {
    if (call.name == "escapes") {
      call.responder.send(Reply::json(json::Value(every_escape())));
    } else if (call.name == "echo") {
      echoed = body_value(call.body);
      call.responder.send(Reply::json(*echoed));
    } else if (call.name == "echo_two") {
      call.responder.send(Reply::json(body_value(call.body)));
    } else if (call.name == "lone_surrogate") {
      call.responder.send(Reply::json_text(R"("a\ud800b")"));
    } else if (call.name == "number") {
      call.responder.send(Reply::json_text("12"));
    } else if (call.name == "stream") {
      const std::string handle = body_value(call.body)["onOutput"].get<std::string>();
      const auto channel = static_cast<std::uint32_t>(std::stoul(handle.substr(handle.find(':') + 1)));
      call.responder.send(Reply::null());
      // From another thread, as a terminal's pump sends.
      sender = std::thread([&shell, channel, &all_bytes, &big] {
        EXPECT_TRUE(shell.channel_send(channel, all_bytes));
        EXPECT_TRUE(shell.emit("mark", R"("a")"));
        EXPECT_TRUE(shell.channel_send(channel, big));
        EXPECT_TRUE(shell.channel_send(channel, ""));
        EXPECT_TRUE(shell.emit("mark", R"("b")"));
        EXPECT_TRUE(shell.channel_send(channel, "xyz"));
        shell.channel_release(channel);
        shell.channel_send(channel, "late");
        EXPECT_TRUE(shell.emit("mark", R"("end")"));
      });
    } else if (call.name == "report") {
      report = body_value(call.body);
      call.responder.send(Reply::null());
      shell.request_exit(0);
    } else {
      return false;
    }
    return true;
  });
  g_timeout_add_seconds(90, +[](gpointer data) -> gboolean {
    static_cast<GtkShell*>(data)->request_exit(3);
    return G_SOURCE_REMOVE;
  }, &shell);
  EXPECT_EQ(shell.run(), 0) << "the page did not report";
  if (sender.joinable()) sender.join();

  ASSERT_TRUE(report);
  const json::Value& r = *report;
  ASSERT_FALSE(r.contains("error")) << r["error"];
  EXPECT_EQ(r["escapes"]["type"], "string");
  EXPECT_EQ(r["escapes"]["value"], every_escape());
  EXPECT_EQ(r["lone"], json::Value({0x61, 0xD800, 0x62}));
  EXPECT_EQ(r["number"], 12);
  // A long string argument (sent apart from the JSON) arrives as the same string, beside the
  // others and one nested inside them.
  std::string long_text;
  for (int i = 0; i < 600; ++i) long_text += every_escape();
  ASSERT_TRUE(echoed);
  EXPECT_EQ(*echoed, json::Value({{"n", 1}, {"long", long_text}, {"nested", {{"long", long_text}}}, {"short", every_escape()}}));
  EXPECT_EQ(r["long_back"], true);
  EXPECT_EQ(r["two_back"], true);
  const json::Value expected_log = json::Value::array({
      batch(all_bytes), json::Value{{"mark", "a"}}, batch(big), batch(""), json::Value{{"mark", "b"}},
      batch("xyz"), json::Value{{"mark", "end"}},
  });
  EXPECT_EQ(r["log"], expected_log);
}

}  // namespace
}  // namespace torvane
