// A 50 MB `save_tab` from the page through the real web view and the real command rows: the
// window's own timer keeps firing while the shell reads and parses the request, up to the
// moment the save starts.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/keyring/keyring_fake.h"
#include "app/startup.h"
#include "cmd/notes/notes_commands.h"
#include "cmd/notes/notes_store.h"
#include "gtk/gtk_shell.h"
#include "support/page_report.h"
#include "support/rows_for_tests.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/env_data_folder.h"

namespace torvane {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kScript[] = R"JS((async () => {
  const api = window.__TORVANE__;
  const content = "x".repeat(50 * 1024 * 1024);
  await api.invoke("save_tab", {id: "big", tab: {title: "Big", content, file_path: "", is_dirty: true}});
  await api.invoke("report", {});
})().catch((e) => window.__TORVANE__.invoke("report", {error: String(e)})))JS";

struct ReportArgs {
  std::optional<std::string> error;
  static auto fields() { return std::tuple{arg("error", &ReportArgs::error)}; }
};

// What the UI thread saw: its timer's ticks and when the page's save request started loading.
struct UiTimeline {
  std::vector<Clock::time_point> ticks;
  std::optional<Clock::time_point> save_requested;
};

void watch_save_requests(UiTimeline& timeline) {
  GList* windows = gtk_window_list_toplevels();
  for (GList* it = windows; it; it = it->next) {
    GtkWidget* child = GTK_IS_BIN(it->data) ? gtk_bin_get_child(GTK_BIN(it->data)) : nullptr;
    if (child == nullptr || !WEBKIT_IS_WEB_VIEW(child)) continue;
    g_signal_connect(child, "resource-load-started",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebResource*, WebKitURIRequest* request, gpointer data) {
                       if (std::string_view(webkit_uri_request_get_uri(request)).ends_with("/__ipc/save_tab")) {
                         static_cast<UiTimeline*>(data)->save_requested = Clock::now();
                       }
                     }),
                     &timeline);
  }
  g_list_free(windows);
}

TEST(LargeCommand, TheWindowKeepsRunningWhileA50MegabyteSaveIsReadAndParsed) {
  testing::TempDir dir;
  testing::ScopedEnv appdata("APPDATA", dir.path().string());
  auto created = testing::reporting_page_shell("Torvane large command test", kScript);
  ASSERT_TRUE(created) << created.error().message;
  GtkShell& shell = **created;
  App app(testing::env_data_folder(), testing::env_home_folder(), shell, &shell, &shell, testing::private_credential_store(), LoadedSettings{settings_default(), std::nullopt},
          LoadedSshProfiles{});
  register_commands(app);

  // The real save, noting when its body starts (the body is read and parsed by then).
  std::optional<Clock::time_point> save_started;
  for (CommandRow row : notes_commands_rows(app.notes)) {
    if (row.name() != "save_tab") continue;
    CommandBody& body = testing::RowsForTests::body(row);
    body = [&save_started, inner = std::move(body)](Core& core, Args& args) {
      save_started = Clock::now();
      return inner(core, args);
    };
    app.dispatcher.replace(std::move(row));
  }
  std::optional<ReportArgs> report;
  app.dispatcher.replace(command<ReportArgs>("report", CommandMode::UiThread, [&](Core&, ReportArgs args) {
    report = std::move(args);
    shell.request_exit(0);
  }));
  shell.serve_commands(app.dispatcher);

  UiTimeline timeline;
  shell.set_ready_handler([&] { watch_save_requests(timeline); });
  const guint ticker = g_timeout_add(1, +[](gpointer data) -> gboolean {
    static_cast<UiTimeline*>(data)->ticks.push_back(Clock::now());
    return G_SOURCE_CONTINUE;
  }, &timeline);
  g_timeout_add_seconds(120, +[](gpointer data) -> gboolean {
    static_cast<GtkShell*>(data)->request_exit(3);
    return G_SOURCE_REMOVE;
  }, &shell);
  const int code = shell.run();
  // The timer must not outlive the timeline it writes to (a later test runs the loop again).
  g_source_remove(ticker);
  ASSERT_EQ(code, 0) << "the page did not report";

  ASSERT_TRUE(report);
  ASSERT_FALSE(report->error) << *report->error;
  auto path = tab_file_path(testing::env_data_folder(), "big");
  ASSERT_TRUE(path) << path.error().message;
  std::ifstream file(*path, std::ios::binary);
  const std::string saved{std::istreambuf_iterator<char>(file), {}};
  EXPECT_NE(saved.find("\"content\":\"" + std::string(50u << 20, 'x') + "\""), std::string::npos);

  // From the request's start to the save's, the UI thread first takes the request in from the
  // page, then only hands it over: the timer goes on firing in the later half of that time,
  // while a worker thread reads and parses the body.
  ASSERT_TRUE(timeline.save_requested && save_started);
  ASSERT_LT(*timeline.save_requested, *save_started);
  const Clock::time_point later_half = *timeline.save_requested + (*save_started - *timeline.save_requested) / 2;
  int ticks = 0;
  for (Clock::time_point at : timeline.ticks) ticks += at >= later_half && at < *save_started ? 1 : 0;
  EXPECT_GE(ticks, 3) << "the timer stopped while the request was read and parsed";
}

}  // namespace
}  // namespace torvane
