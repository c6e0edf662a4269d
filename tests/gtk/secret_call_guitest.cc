// A command whose data is secret reaches the page through the real web view with the same
// bytes as any other: its request is parsed and then wiped, its reply goes as a string's text or
// as JSON, by message and by request, from wiping buffers.
#include <gtest/gtest.h>

#include <string>

#include "core/core.h"
#include "core/dispatcher.h"
#include "core/runtime.h"
#include "gtk/gtk_shell.h"
#include "platform/io/io_loop.h"
#include "support/page_report.h"
#include "util/json.h"
#include "util/secret_wipe.h"

namespace torvane {
namespace {

// The password mixes a non-ASCII letter, a quote, a backslash and a line break, so a reply escaped
// or unescaped wrongly compares unequal. The pad is 20 strings of 4,000 characters, 80,000 in all
// and so past 65,536, while the calls without it stay small. The page reports just the outcomes of
// the comparisons, or a thrown error so that the run still ends.
constexpr char kScript[] = R"JS((async () => {
  const api = window.__TORVANE__;
  const r = {};
  const pw = "pw-\u00e9\"\\\n-" + "0123456789".repeat(5);
  // Small calls go as messages; one whose JSON passes 64 KiB goes as a request.
  const pad = Array(20).fill("x".repeat(4000));
  r.text_small = (await api.invoke("secret_text", {password: pw})) === pw;
  const small = await api.invoke("secret_json", {password: pw, pad: []});
  r.json_small = small.password === pw && small.pad === 0;
  r.text_large = (await api.invoke("secret_text", {password: pw, pad})) === pw;
  const large = await api.invoke("secret_json", {password: pw, pad});
  r.json_large = large.password === pw && large.pad === 20;
  await api.invoke("report", {r});
})().catch((e) => window.__TORVANE__.invoke("report", {r: {error: String(e)}})))JS";

// The pad is optional because the small secret_text call leaves it out.
struct PasswordArgs {
  std::string password;
  std::optional<json::Value> pad;
  static auto fields() { return std::tuple{arg("password", &PasswordArgs::password), arg("pad", &PasswordArgs::pad)}; }
};

struct ReportArgs {
  json::Value r;
  static auto fields() { return std::tuple{arg("r", &ReportArgs::r)}; }
};

TEST(SecretCall, ASecretCommandsBytesReachThePageAsAnyOthers) {
  auto created = testing::reporting_page_shell("Torvane secret call test", kScript);
  ASSERT_TRUE(created) << created.error().message;
  GtkShell& shell = **created;
  Runtime runtime;
  IoLoop io;
  Core core{shell, runtime, io};
  Dispatcher dispatcher(core);
  std::optional<json::Value> report;
  // The returned string is copied from the argument before the locals are destroyed, so the wipe
  // at exit cannot empty the reply.
  dispatcher.add(holding_secrets(command<PasswordArgs>("secret_text", CommandMode::Inline, [](Core&, PasswordArgs a) {
    WipeAtExit wiped(a.password);
    return a.password;
  })));
  // The pad's size shows that the large request arrived whole: an absent or empty pad gives 0, the
  // large one 20.
  dispatcher.add(holding_secrets(command<PasswordArgs>("secret_json", CommandMode::Task, [](Core&, PasswordArgs a) {
    WipeAtExit wiped(a.password);
    return json::Value{{"password", a.password}, {"pad", a.pad ? a.pad->size() : 0}};
  })));
  // The report is stored before the exit is asked for, so it is there once run() returns.
  dispatcher.add(command<ReportArgs>("report", CommandMode::UiThread, [&](Core&, ReportArgs a) {
    report = std::move(a.r);
    shell.request_exit(0);
  }));
  shell.serve_commands(dispatcher);
  // A page that does not report ends the run with 3 after 90 seconds, which fails the check below
  // instead of hanging.
  g_timeout_add_seconds(90, +[](gpointer data) -> gboolean {
    static_cast<GtkShell*>(data)->request_exit(3);
    return G_SOURCE_REMOVE;
  }, &shell);
  EXPECT_EQ(shell.run(), 0) << "the page did not report";
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, json::Value({{"text_small", true}, {"json_small", true}, {"text_large", true}, {"json_large", true}}))
      << report->dump();
}

}  // namespace
}  // namespace torvane
