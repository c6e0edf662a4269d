// Drives the real GTK shell with a test page: commands with JSON, raw-bytes and failure replies,
// an unknown command, a request or a message without the key, calls in the order made whether
// they go as messages or requests, events in order, the page's confirm and a blocking message
// box from a worker thread.
#include "gtk/gtk_shell.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "support/page_report.h"
#include "util/json.h"
#include "util/json_write.h"

namespace torvane {
namespace {

constexpr char kScript[] = R"JS((async () => {
  const api = window.__TORVANE__;
  const r = {};
  window.__step = "start";
  window.__step = "r.json =";
  r.json = await api.invoke("echo", {a: 1, s: "x\u00e9"});
  window.__step = "r.bytes =";
  r.bytes = Array.from(await api.invoke("bytes", {}));
  window.__step = "try { await api.invoke('fails'";
  try { await api.invoke("fails", {}); r.fail = "no error"; } catch (e) { r.fail = e; }
  window.__step = "try { await api.invoke('nope'";
  try { await api.invoke("nope", {}); r.unknown = "no error"; } catch (e) { r.unknown = e; }
  window.__step = "const plain";
  const plain = await fetch("tvapp://localhost/__ipc/echo", {method: "POST", body: "{}"});
  r.without_key = plain.status;
  window.__step = "const wrong";
  const wrong = await fetch("tvapp://localhost/__ipc/echo",
                            {method: "POST", body: "{}", headers: {"X-Torvane-Key": "0"}});
  r.wrong_key = wrong.status;
  window.__step = "message with a wrong key";
  try {
    r.message_wrong_key = await new Promise((resolve, reject) => window.__tv_call("0", "echo", "{}", resolve, reject));
  } catch (e) { r.message_wrong_key = e; }
  window.__tv_call = null;
  r.call_kept = typeof window.__tv_call;
  window.__step = "order";
  // A call with a long argument goes as a request, a small one as a message.
  const pad = "x".repeat(1 << 17);
  await Promise.all([api.invoke("order", {n: 1, pad}), api.invoke("order", {n: 2}),
                     api.invoke("order", {n: 3}), api.invoke("order", {n: 4, pad})]);
  window.__step = "const page";
  const page = await fetch("tvapp://localhost/index.html");
  r.csp = page.headers.get("Content-Security-Policy");
  window.__step = "r.events = [];";
  r.events = [];
  await new Promise((resolve) => {
    api.listen("tick", (e) => { r.events.push(e.payload); if (e.payload === 19) resolve(); });
    api.invoke("start_events", {});
  });
  window.__step = "r.confirm";
  r.confirm = await window.confirm("Proceed?");
  window.__step = "r.ask";
  r.ask = await api.invoke("ask", {});
  window.__step = "await api.invoke('report'";
  await api.invoke("report", r);
})().catch((e) => window.__TORVANE__.invoke("report", {error: String(e) + " at " + window.__step})))JS";

// Answers the dialogs as they appear: the page's confirm with OK, noting the text it showed in
// `data` (a std::string), and the message box with "Drop".
gboolean answer_dialogs(gpointer data) {
  GList* windows = gtk_window_list_toplevels();
  for (GList* it = windows; it; it = it->next) {
    if (!GTK_IS_MESSAGE_DIALOG(it->data) || !gtk_widget_get_visible(GTK_WIDGET(it->data))) continue;
    const char* title = gtk_window_get_title(GTK_WINDOW(it->data));
    if (title && std::string_view(title) == "Confirm") {
      gchar* text = nullptr;
      g_object_get(it->data, "text", &text, nullptr);
      *static_cast<std::string*>(data) = text ? text : "";
      g_free(text);
      gtk_dialog_response(GTK_DIALOG(it->data), GTK_RESPONSE_OK);
    }
    if (title && std::string_view(title) == "Question") gtk_dialog_response(GTK_DIALOG(it->data), 1);
  }
  g_list_free(windows);
  return G_SOURCE_CONTINUE;
}

TEST(GtkShell, PageTalksToTheCoreThroughTheBridge) {
  auto created = testing::reporting_page_shell("Torvane shell test", kScript);
  ASSERT_TRUE(created) << created.error().message;
  GtkShell& shell = **created;

  std::optional<json::Value> report;
  std::vector<std::thread> workers;
  std::vector<int> order;
  shell.set_invoke_handler([&](Invocation call) {
    EXPECT_TRUE(shell.on_ui_thread());
    if (call.name == "echo") {
      call.responder.send(Reply::json(body_value(call.body)));
    } else if (call.name == "bytes") {
      call.responder.send(Reply::bytes(std::string("\x00\x01\xff", 3)));
    } else if (call.name == "fails") {
      call.responder.send(Reply::failure("it failed"));
    } else if (call.name == "order") {
      order.push_back(body_value(call.body)["n"].get<int>());
      call.responder.send(Reply::null());
    } else if (call.name == "start_events") {
      call.responder.send(Reply::null());
      workers.emplace_back([&shell] {
        for (int i = 0; i < 20; ++i) {
          EXPECT_TRUE(shell.emit("tick", std::to_string(i)));
        }
      });
    } else if (call.name == "ask") {
      workers.emplace_back([&shell, responder = call.responder] {
        auto answer = shell.message_blocking({"Question", "Keep it?", MessageKind::Info, {"Keep", "Drop"}});
        responder.send(Reply::json(json::Value(answer.value_or("none"))));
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
  std::string confirm_text;
  const guint answering = g_timeout_add(50, answer_dialogs, &confirm_text);
  // A page that never reports ends the test instead of hanging it.
  g_timeout_add_seconds(90, +[](gpointer data) -> gboolean {
    static_cast<GtkShell*>(data)->request_exit(3);
    return G_SOURCE_REMOVE;
  }, &shell);

  EXPECT_EQ(shell.run(), 0);
  g_source_remove(answering);
  for (auto& worker : workers) worker.join();
  ASSERT_TRUE(report);
  const json::Value& r = *report;
  ASSERT_FALSE(r.contains("error")) << r["error"];
  EXPECT_EQ(r["json"], json::Value({{"a", 1}, {"s", "x\u00e9"}}));
  EXPECT_EQ(r["bytes"], json::Value({0, 1, 255}));
  EXPECT_EQ(r["fail"], "it failed");
  EXPECT_EQ(r["unknown"], "Command nope not found");
  EXPECT_EQ(r["without_key"], 403);
  EXPECT_EQ(r["wrong_key"], 403);
  EXPECT_EQ(r["message_wrong_key"], "request refused");
  EXPECT_EQ(r["call_kept"], "function");
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(r["csp"], std::string(content_security_policy()));
  json::Value expected_events = json::Value::array();
  for (int i = 0; i < 20; ++i) expected_events.push_back(i);
  EXPECT_EQ(r["events"], expected_events);
  EXPECT_EQ(r["confirm"], true);
  EXPECT_EQ(confirm_text, "Proceed?");
  EXPECT_EQ(r["ask"], "Drop");
}

// Posts UI work from another thread that holds a promise and notes whether it ran; its future.
std::future<void> post_from_a_thread(GtkShell& shell, std::atomic<bool>& ran) {
  auto promise = std::make_shared<std::promise<void>>();
  std::future<void> done = promise->get_future();
  std::thread([&shell, &ran, promise = std::move(promise)]() mutable {
    shell.post_ui([&ran, promise = std::move(promise)] {
      ran = true;
      promise->set_value();
    });
  }).join();
  return done;
}

// Once the UI loop has ended nothing runs UI work, so work posted then, during the final exit or
// after the shell's run, is dropped at once: what waits on it learns so instead of holding the
// exit, and the work never runs.
TEST(GtkShell, UiWorkPostedAfterTheLoopEndedIsDroppedAtOnce) {
  // A page that does nothing: the loop ends as soon as it is ready.
  auto created = testing::reporting_page_shell("Torvane shell test", "");
  ASSERT_TRUE(created) << created.error().message;
  GtkShell& shell = **created;
  std::atomic<bool> ran{false};
  std::future<void> during_exit;
  shell.set_ready_handler([&shell] { shell.request_exit(0); });
  shell.set_final_exit_handler([&] { during_exit = post_from_a_thread(shell, ran); });
  EXPECT_EQ(shell.run(), 0);
  std::future<void> after_run = post_from_a_thread(shell, ran);
  for (std::future<void>* done : {&during_exit, &after_run}) {
    ASSERT_TRUE(done->valid());
    ASSERT_EQ(done->wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_THROW(done->get(), std::future_error);
  }
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace torvane
