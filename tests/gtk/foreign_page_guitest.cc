// The window and a web site, through the real web view and the real command rows, with a local
// HTTP server standing for the site. The app's page holds a terminal and a watched file, then a
// script, a meta refresh or a link in a rendered document, a form or window.open tries to take
// the window to the site: the window stays on the app's page and the site is never even asked.
// And when a site's page is shown all the same (the navigation policy switched off here), it
// gets none of the app's events or terminal bytes, which go to the app's page again once it is
// back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "platform/keyring/keyring_fake.h"
#include "app/startup.h"
#include "gtk/gtk_shell.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/json.h"
#include "support/env_data_folder.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The site's page takes whatever the app's extension would hand a page: events and channel
// bytes go to the hooks it defines, and it keeps a record of them.
constexpr char kForeignPage[] = R"(<!doctype html><html><body><p>a web site</p><script>
window.__got = {events: [], bytes: 0};
window.__tv_emit = (name, payload) => { window.__got.events.push([name, payload]); };
window.__tv_chan = (id, bytes) => { window.__got.bytes += bytes.length; };
window.__tv_chan_release = () => {};
</script></body></html>)";

// python3's http.server on a free loopback port; its log names every request it was sent.
class WebSite {
 public:
  explicit WebSite(const testing::TempDir& dir) : root_(dir / "site"), log_(dir / "site.log") {
    std::filesystem::create_directories(root_);
    std::ofstream(root_ / "evil.html") << kForeignPage;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const std::string root = root_.string();
    char* argv[] = {const_cast<char*>("python3"), const_cast<char*>("-u"), const_cast<char*>("-m"),
                    const_cast<char*>("http.server"), const_cast<char*>("0"), const_cast<char*>("--bind"),
                    const_cast<char*>("127.0.0.1"), const_cast<char*>("--directory"), const_cast<char*>(root.c_str()),
                    nullptr};
    if (posix_spawnp(&pid_, "python3", &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    const std::regex serving("port ([0-9]+)");
    for (int i = 0; i < 200 && pid_ > 0 && port_.empty(); ++i) {
      std::smatch found;
      const std::string text = read_all(log_);
      if (std::regex_search(text, found, serving)) port_ = found[1];
      std::this_thread::sleep_for(50ms);
    }
  }
  ~WebSite() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool serving() const { return !port_.empty(); }
  std::string page() const { return "http://127.0.0.1:" + port_ + "/evil.html"; }
  // The requests the site was sent, one per log line.
  std::string requests() const {
    std::string out;
    std::istringstream lines(read_all(log_));
    for (std::string line; std::getline(lines, line);) {
      if (line.find("\"GET ") != std::string::npos || line.find("\"POST ") != std::string::npos) out += line + "\n";
    }
    return out;
  }

 private:
  std::filesystem::path root_;
  std::filesystem::path log_;
  pid_t pid_ = -1;
  std::string port_;
};

WebKitWebView* find_web_view() {
  WebKitWebView* view = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* it = windows; it && !view; it = it->next) {
    GtkWidget* child = GTK_IS_BIN(it->data) ? gtk_bin_get_child(GTK_BIN(it->data)) : nullptr;
    if (child != nullptr && WEBKIT_IS_WEB_VIEW(child)) view = WEBKIT_WEB_VIEW(child);
  }
  g_list_free(windows);
  return view;
}

// The path prompt, should the watch ask: allowed.
gboolean answer_dialogs(gpointer) {
  GList* windows = gtk_window_list_toplevels();
  for (GList* it = windows; it; it = it->next) {
    if (GTK_IS_MESSAGE_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data))) {
      gtk_dialog_response(GTK_DIALOG(it->data), 0);
    }
  }
  g_list_free(windows);
  return G_SOURCE_CONTINUE;
}

struct ReportArgs {
  json::Value value;
  static auto fields() { return std::tuple{arg("r", &ReportArgs::value)}; }
};

// One app page session: the shell, the application with its real rows, and the page's
// test hooks "config" (what the page needs to know), "change_file" (the test writes the watched
// file as another program would) and "report".
class AppPage {
 public:
  AppPage(const testing::TempDir& dir, std::map<std::string, std::string> files, json::Value config)
      : appdata_("APPDATA", (dir / "data").string()), watched_(std::filesystem::path(std::getenv("HOME")) / "watched.txt") {
    std::ofstream(watched_) << "start\n";
    config["watched"] = watched_.string();
    GtkShellOptions options;
    options.title = "Torvane foreign page test";
    options.files = std::move(files);
    options.web_data_dir = web_view_data_dir(testing::env_home_folder(), testing::env_data_folder().path());
    auto created = GtkShell::create(options);
    if (!created) {
      error_ = created.error().message;
      return;
    }
    shell_ = std::move(*created);
    app_ = std::make_unique<App>(testing::env_data_folder(), testing::env_home_folder(), *shell_, shell_.get(), shell_.get(), testing::private_credential_store(),
                                 LoadedSettings{settings_default(), std::nullopt}, LoadedSshProfiles{});
    register_commands(*app_);
    app_->dispatcher.replace(command("config", CommandMode::UiThread, [config](Core&) { return config; }));
    app_->dispatcher.replace(command("change_file", CommandMode::UiThread, [this](Core&) { change_file("LEAKFILE"); }));
    app_->dispatcher.replace(command<ReportArgs>("report", CommandMode::UiThread, [this](Core&, ReportArgs args) {
      reports_.push_back(std::move(args.value));
      if (on_report_) on_report_(reports_.back());
    }));
    shell_->serve_commands(app_->dispatcher);
  }
  ~AppPage() {
    if (app_) on_final_exit(*app_);
    app_.reset();
  }

  const std::string& error() const { return error_; }
  GtkShell& shell() { return *shell_; }
  void change_file(const std::string& text) {
    std::ofstream(watched_, std::ios::app) << text << ++writes_ << "\n";
  }
  void on_report(std::function<void(const json::Value&)> handler) { on_report_ = std::move(handler); }
  const std::vector<json::Value>& reports() const { return reports_; }

  // Runs the loop until something requests the exit, or `limit` passes (code 3).
  int run(std::chrono::seconds limit) {
    const guint dialogs = g_timeout_add(200, answer_dialogs, nullptr);
    const guint timer = g_timeout_add_seconds(static_cast<guint>(limit.count()), +[](gpointer data) -> gboolean {
      static_cast<GtkShell*>(data)->request_exit(3);
      return G_SOURCE_REMOVE;
    }, shell_.get());
    const int code = shell_->run();
    g_source_remove(dialogs);
    g_source_remove(timer);
    return code;
  }

 private:
  testing::ScopedEnv appdata_;
  std::filesystem::path watched_;
  std::string error_;
  std::unique_ptr<GtkShell> shell_;
  std::unique_ptr<App> app_;
  std::function<void(const json::Value&)> on_report_;
  std::vector<json::Value> reports_;
  int writes_ = 0;
};

std::map<std::string, std::string> page_files(std::string script, std::string name = "index") {
  return {{"/" + name + ".html",
           R"(<!doctype html><html><head><meta charset="utf-8"><title>t</title></head><body><div id="preview"></div>
<script src=")" + name + R"(.js"></script></body></html>)"},
          {"/" + name + ".js", std::move(script)}};
}

// The app's page: a terminal and a watched file first, then the navigation under test, then a
// change of the file and a line from the terminal, both of which this page must still get.
constexpr char kAttemptScript[] = R"JS((async () => {
  const api = window.__TORVANE__;
  const cfg = await api.invoke("config", {});
  const r = {};
  let terminal = "";
  const channel = new api.Channel();
  channel.onmessage = (bytes) => {
    terminal += new TextDecoder().decode(bytes);
    api.invoke("pty_ack", {id: "pty-o", bytes: bytes.length});
  };
  const changed = [];
  api.listen("file-changed", (e) => changed.push(e.payload.content));
  await api.invoke("pty_spawn", {id: "pty-o", cols: 80, rows: 24, onOutput: channel});
  await api.invoke("watch_file", {path: cfg.watched});
  const preview = document.getElementById("preview");
  const show = async (markdown) => { preview.innerHTML = await api.invoke("render_markdown", {markdown}); };
  const attempts = {
    location: async () => { location.href = cfg.site; },
    meta_refresh: async () => { await show(`<meta http-equiv="refresh" content="0;url=${cfg.site}">\n`); },
    link_click: async () => {
      await show(`<a id="away" href="${cfg.site}" style="position:fixed;left:0;top:0;right:0;bottom:0">x</a>\n`);
      document.getElementById("away").click();
    },
    form_post: async () => {
      await show(`<form id="away" method="post" action="${cfg.site}"><input name="k" value="v"></form>\n`);
      document.getElementById("away").submit();
    },
    window_open: async () => { r.opened = window.open(cfg.site) !== null; },
    new_window_link: async () => {
      await show(`<a id="away" href="${cfg.site}" target="_blank">x</a>\n`);
      document.getElementById("away").click();
    },
  };
  await attempts[cfg.attempt]();
  await new Promise((resolve) => setTimeout(resolve, 2000));
  r.href = location.href;
  await api.invoke("change_file", {});
  await api.invoke("pty_write", {id: "pty-o", data: " echo LEAK''PTY\n"});
  for (let i = 0; i < 200 && !(changed.length > 0 && terminal.includes("LEAKPTY")); ++i) {
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  r.changed = changed.some((text) => text.includes("LEAKFILE"));
  r.terminal = terminal.includes("LEAKPTY");
  await api.invoke("report", {r});
})().catch((e) => window.__TORVANE__.invoke("report", {r: {error: String(e)}})))JS";

TEST(ForeignPage, NoDocumentLinkOrScriptTakesTheWindowToAnotherOrigin) {
  for (const char* attempt : {"location", "meta_refresh", "link_click", "form_post", "window_open", "new_window_link"}) {
    SCOPED_TRACE(attempt);
    testing::TempDir dir;
    WebSite site(dir);
    ASSERT_TRUE(site.serving()) << "the local web site did not start";
    AppPage page(dir, page_files(kAttemptScript), json::Value{{"site", site.page()}, {"attempt", attempt}});
    ASSERT_TRUE(page.error().empty()) << page.error();
    page.on_report([&](const json::Value&) { page.shell().request_exit(0); });
    // A page taken away never reports.
    EXPECT_EQ(page.run(60s), 0) << "the app's page was replaced";
    ASSERT_EQ(page.reports().size(), 1u);
    const json::Value& r = page.reports().front();
    ASSERT_FALSE(r.contains("error")) << r.dump();
    EXPECT_EQ(r["href"], "tvapp://localhost/index.html");
    EXPECT_TRUE(r["changed"].get<bool>()) << "the app's page no longer hears the watch";
    EXPECT_TRUE(r["terminal"].get<bool>()) << "the app's page no longer gets the terminal's bytes";
    if (r.contains("opened")) {
      EXPECT_FALSE(r["opened"].get<bool>()) << "window.open opened a window";
    }
    EXPECT_EQ(site.requests(), "") << "the site was asked for a page";
  }
}

// Runs `script` in the page the view shows now and answers its value as text, from a thread
// other than the UI thread.
std::string evaluate_in_view(GtkShell& shell, WebKitWebView* view, std::string script) {
  auto answer = std::make_shared<std::promise<std::string>>();
  auto future = answer->get_future();
  shell.post_ui([view, script = std::move(script), answer]() mutable {
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), -1, nullptr, nullptr, nullptr,
        +[](GObject* object, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<std::promise<std::string>>> answer(
              static_cast<std::shared_ptr<std::promise<std::string>>*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, &error);
          std::string text = "no value";
          if (value != nullptr) {
            gchar* chars = jsc_value_to_string(value);
            text = chars;
            g_free(chars);
            g_object_unref(value);
          } else if (error != nullptr) {
            text = std::string("error: ") + error->message;
          }
          g_clear_error(&error);
          (*answer)->set_value(text);
        },
        new std::shared_ptr<std::promise<std::string>>(answer));
  });
  if (future.wait_for(20s) != std::future_status::ready) return "no answer";
  return future.get();
}

template <class F>
bool eventually(F check, std::chrono::seconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (check()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// A terminal that prints without end and a watched file; then the site's page takes the window.
constexpr char kLeaveScript[] = R"JS((async () => {
  const api = window.__TORVANE__;
  const cfg = await api.invoke("config", {});
  let bytes = 0;
  const channel = new api.Channel();
  channel.onmessage = (b) => { bytes += b.length; api.invoke("pty_ack", {id: "pty-l", bytes: b.length}); };
  await api.invoke("pty_spawn", {id: "pty-l", cols: 80, rows: 24, onOutput: channel});
  await api.invoke("watch_file", {path: cfg.watched});
  await api.invoke("pty_write", {id: "pty-l", data: " while :; do echo LEAKPTY; sleep 0.05; done\n"});
  while (bytes < 200) await new Promise((resolve) => setTimeout(resolve, 50));
  await api.invoke("report", {r: {left: true}});
  location.href = cfg.site;
})().catch((e) => window.__TORVANE__.invoke("report", {r: {error: String(e)}})))JS";

// The app's page again: the terminal re-attached to a new channel and the watch heard.
constexpr char kBackScript[] = R"JS((async () => {
  const api = window.__TORVANE__;
  let bytes = "";
  const changed = [];
  api.listen("file-changed", (e) => changed.push(e.payload.content));
  const channel = new api.Channel();
  channel.onmessage = (b) => { bytes += new TextDecoder().decode(b); api.invoke("pty_ack", {id: "pty-l", bytes: b.length}); };
  await api.invoke("pty_spawn", {id: "pty-l", cols: 80, rows: 24, onOutput: channel});
  await api.invoke("change_file", {});
  for (let i = 0; i < 200 && !(changed.length > 0 && bytes.includes("LEAKPTY")); ++i) {
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  await api.invoke("report", {r: {changed: changed.length > 0, terminal: bytes.includes("LEAKPTY")}});
})().catch((e) => window.__TORVANE__.invoke("report", {r: {error: String(e)}})))JS";

TEST(ForeignPage, AnotherOriginsPageShownAllTheSameGetsNoEventAndNoTerminalByte) {
  testing::TempDir dir;
  WebSite site(dir);
  ASSERT_TRUE(site.serving()) << "the local web site did not start";
  auto files = page_files(kLeaveScript);
  files.merge(page_files(kBackScript, "back"));
  AppPage page(dir, std::move(files), json::Value{{"site", site.page()}});
  ASSERT_TRUE(page.error().empty()) << page.error();
  GtkShell& shell = page.shell();
  WebKitWebView* view = nullptr;
  shell.set_ready_handler([&] {
    view = find_web_view();
    // However the site's page comes to be shown: here the window's navigation policy is out of
    // the way, as if it had a hole.
    if (view != nullptr) {
      // GLib blocks by id only together with a data, func or closure match: the shell's
      // handler has no data.
      g_signal_handlers_block_matched(view, GSignalMatchType(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_DATA),
                                                g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), 0, nullptr,
                                                nullptr, nullptr);
    }
  });
  std::promise<void> left;
  std::promise<json::Value> back;
  int reports = 0;
  page.on_report([&](const json::Value& r) {
    if (++reports == 1) {
      left.set_value();
    } else if (reports == 2) {
      back.set_value(r);
    }
  });

  std::string on_site;
  std::string on_site_later;
  std::string back_error;
  std::thread checks([&] {
    auto end = [&](int code) { shell.request_exit(code); };
    if (left.get_future().wait_for(60s) != std::future_status::ready) return end(3);
    std::string shown;
    if (!eventually([&] { return (shown = evaluate_in_view(shell, view, "location.href")) == site.page(); })) {
      on_site = "the site's page never showed: " + shown + "; the site was asked: " + site.requests();
      return end(4);
    }
    // The terminal goes on printing and the watched file changes while the site's page shows.
    for (int i = 0; i < 5; ++i) {
      page.change_file("LEAKFILE");
      std::this_thread::sleep_for(400ms);
    }
    on_site = evaluate_in_view(shell, view, "JSON.stringify(window.__got)");
    std::this_thread::sleep_for(1s);
    on_site_later = evaluate_in_view(shell, view, "JSON.stringify(window.__got)");
    // The app's page back: it hears the watch and the terminal again.
    auto back_answer = back.get_future();
    shell.post_ui([view] { webkit_web_view_load_uri(view, "tvapp://localhost/back.html"); });
    if (back_answer.wait_for(60s) != std::future_status::ready) return end(5);
    const json::Value r = back_answer.get();
    if (r.contains("error")) back_error = r["error"];
    if (!r.value("changed", false)) back_error += " no file-changed on the app's page";
    if (!r.value("terminal", false)) back_error += " no terminal bytes on the app's page";
    end(0);
  });
  const int code = page.run(180s);
  checks.join();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(code, 0) << on_site;
  const std::string nothing = R"({"events":[],"bytes":0})";
  EXPECT_EQ(on_site, nothing);
  EXPECT_EQ(on_site_later, nothing);
  EXPECT_EQ(back_error, "");
}

}  // namespace
}  // namespace torvane
