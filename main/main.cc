// The desktop program: the runtime folder judged first, then the data folder made and its
// single-instance guard taken (a second launch hands over before it reads or writes anything
// else), then the GTK shell, start-up of the core, and the event loop.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

#include "cmd/assets/assets.h"
#include "cmd/etapi/etapi_commands.h"
#include "core/app_paths.h"
#include "app/startup.h"
#include "app/window_life.h"
#include "gtk/gtk_shell.h"
#include "platform/instance/single_instance.h"

namespace {

int desktop_main() {
  using namespace torvane;

  // Before GTK: its libraries take the runtime folder at their first use.
  leave_out_foreign_runtime_folder();
  const HomeFolder home = HomeFolder::from_environment();
  auto prepared = prepare_data_folder(home);
  if (!prepared) {
    std::fprintf(stderr, "%s\n", prepared.error().message.c_str());
    return 101;
  }
  const DataFolder& data = *prepared;
  const auto& data_dir = data.path();
  SingleInstance guard;
  auto folder = data.descriptor(false);
  auto role = folder ? guard.take(*folder, SingleInstance::activation_token_from(std::getenv("XDG_ACTIVATION_TOKEN"),
                                                                               std::getenv("DESKTOP_STARTUP_ID")))
                     : Result<SingleInstance::Role>(std::unexpected(folder.error()));
  if (role && *role == SingleInstance::Role::HandedOver) return 0;
  if (role && *role == SingleInstance::Role::Held) {
    std::fprintf(stderr, "torvane: %s\n", data_folder_held_text(data_dir).c_str());
    return 3;
  }
  if (!role) std::fprintf(stderr, "torvane: single-instance guard unavailable: %s\n", role.error().message.c_str());

  const auto web_data = web_view_data_dir(home, data_dir);
  auto shell = GtkShell::create(GtkShellOptions{.web_data_dir = web_data, .icon_dir = web_data / "icons"});
  if (!shell) {
    std::fprintf(stderr, "torvane: building the application failed: %s\n", shell.error().message.c_str());
    return 101;
  }
  GtkShell& gtk = **shell;

  auto started = start_app(data, home, gtk, &gtk, &gtk);
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().message.c_str());
    return 101;
  }
  App& app = **started;

  const WindowLife life{gtk, app.window, app.etapi.stop_slot, kCloseHandshakeDelay, {}, {}};
  gtk.serve_commands(app.dispatcher);
  gtk.set_asset_handler([&app](SchemeRequest request, SchemeResponder respond) {
    answer_asset_request(app.runtime, assets_folder(app.data_folder), std::move(request), std::move(respond));
  });
  gtk.set_close_handler([&life] { return on_window_close_request(life) == CloseDecision::Prevent; });
  gtk.set_ready_handler([&life, &gtk, &app] {
    setup_app(life);
    // After the tray: the agent interface starts when enabled with a token; a failure is silent.
    start_etapi_at_launch(gtk, app.settings, etapi_stores(app), app.etapi);
  });
  gtk.set_exit_request_handler([&app](std::optional<int> code) {
    return exit_should_be_prevented(app.etapi.stop_slot->running(), app.window.quitting.load(), code);
  });
  gtk.set_final_exit_handler([&app] { on_final_exit(app); });
  gtk.set_termination_handler([&life] { quit_now(life.shell, life.state, *life.etapi); });
  if (guard.fd() >= 0) {
    gtk.watch_single_instance(guard, [&gtk](const SingleInstance::Launch& launch) { gtk.present_for_launch(launch); });
  }

  // The final exit handler has ended the runs, terminals and servers; the application then goes
  // in its members' order (the run time first), before the shell it talks to.
  const int code = gtk.run();
  return end_app(std::move(*started), code);
}

}  // namespace

// Pressure at start-up (a thread that cannot start, memory that cannot be had) ends with its
// message and exit 101, never an abort.
int main() {
  torvane::take_file_size_limit_as_error();
  try {
    return desktop_main();
  } catch (const std::bad_alloc&) {
    std::fputs("torvane: out of memory\n", stderr);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "torvane: %s\n", error.what());
  }
  return 101;
}
