// A GTK shell that serves one test page, whose script ends by invoking "report" with what it
// found; the shell runs until that report arrives or 90 s have passed. Or a scenario of a
// test's own beside the shell's loop.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "gtk/gtk_shell.h"
#include "util/json.h"
#include "support/env_data_folder.h"

namespace torvane::testing {

inline auto reporting_page_shell(std::string title, std::string script) {
  GtkShellOptions options;
  options.title = std::move(title);
  options.web_data_dir = web_view_data_dir(env_home_folder(), env_data_folder().path());
  options.files = std::map<std::string, std::string>{
      {"/index.html", R"(<!doctype html><html><head><meta charset="utf-8"><title>t</title></head>
<body><script src="test.js"></script></body></html>)"},
      {"/test.js", std::move(script)}};
  return GtkShell::create(options);
}

struct PageReport {
  int exit_code = 0;  // 0 once the page reported, 3 when it did not in time
  std::optional<json::Value> value;
};

inline PageReport run_until_report(GtkShell& shell) {
  PageReport report;
  shell.set_invoke_handler([&](Invocation call) {
    if (call.name != "report") return false;
    report.value = body_value(call.body);
    call.responder.send(Reply::null());
    shell.request_exit(0);
    return true;
  });
  g_timeout_add_seconds(90, +[](gpointer data) -> gboolean {
    static_cast<GtkShell*>(data)->request_exit(3);
    return G_SOURCE_REMOVE;
  }, &shell);
  report.exit_code = shell.run();
  return report;
}

// Runs `scenario` on a thread of its own beside the loop of a shell with an empty page titled
// "Torvane", then ends the loop; answers the loop's exit code (-1: no shell).
inline int run_beside_shell(const std::function<void(GtkShell&)>& scenario) {
  auto created = reporting_page_shell("Torvane", "");
  if (!created) {
    ADD_FAILURE() << created.error().message;
    return -1;
  }
  GtkShell& shell = **created;
  std::thread worker;
  shell.set_ready_handler([&] {
    worker = std::thread([&] {
      scenario(shell);
      shell.request_exit(0);
    });
  });
  const int code = shell.run();
  worker.join();
  return code;
}

}  // namespace torvane::testing
