#include "app/window_life.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>

#include "cmd/etapi/etapi_state.h"
#include "core/core.h"

namespace torvane {
namespace {

bool agent_interface_runs(const WindowLife& life) { return life.etapi && life.etapi->running(); }

void tell_tray_unavailable(const std::string& why) { std::fprintf(stderr, "tray icon unavailable: %s\n", why.c_str()); }

void run_watchdog(const WindowLife& life, std::uint64_t generation, std::stop_token stop) {
  close_watchdog(life, generation, stop);
  if (life.watchdog_finished) life.watchdog_finished(generation);
}

}  // namespace


void setup_app(const WindowLife& life) {
  // The tray is optional: whatever goes wrong while building it, the application runs without.
  try {
    WindowLife copy = life;
    TrayMenu tray;
    tray.id = "main";
    tray.tooltip = "Torvane";
    tray.items = {{"show", "Show Torvane"}, {"hide", "Hide"}, {"quit", "Quit"}};
    tray.on_menu = [copy](const std::string& item_id) { on_tray_menu(copy, item_id); };
    tray.on_activate = [&shell = life.shell] { show_main_window(shell); };
    tray.on_shown = [copy](bool shown, const std::string& why) { on_tray_shown(copy, shown, why); };
    auto built = life.shell.create_tray(std::move(tray));
    if (built) {
      life.state.tray_ready.store(true);
    } else {
      life.state.tray_ready.store(false);
      tell_tray_unavailable(built.error().message);
    }
  } catch (...) {
    life.state.tray_ready.store(false);
    std::fputs("tray icon unavailable (building it threw)\n", stderr);
  }
  // The caller starts the agent interface next, once the tray is up (main/main.cc).
}

void on_tray_shown(const WindowLife& life, bool shown, const std::string& why) {
  life.state.tray_ready.store(shown);
  if (shown) return;
  tell_tray_unavailable(why);
  // Hidden to a tray that nothing shows, the window would have no way back.
  if (life.shell.window_exists() && !life.shell.window_visible()) show_main_window(life.shell);
}

CloseDecision on_window_close_request(const WindowLife& life) {
  const bool serving = agent_interface_runs(life);
  if (life.state.quitting.load()) return CloseDecision::Allow;
  if (serving) {
    hide_main_window(life.shell, life.state);
  } else {
    request_app_close(life);
  }
  return CloseDecision::Prevent;
}

void request_app_close(const WindowLife& life) {
  WindowState& state = life.state;
  if (state.quitting.load()) return;
  if (state.close_pending.exchange(true)) {
    show_main_window(life.shell);
    return;
  }
  const std::uint64_t generation = state.close_generation.fetch_add(1) + 1;
  state.close_acked.exchange(false);
  show_main_window(life.shell);
  if (!life.shell.emit("app-close-requested", "null")) {
    quit_now(life.shell, state, *life.etapi);
    return;
  }
  if (!state.watchdogs.start([life, generation](std::stop_token stop) { run_watchdog(life, generation, stop); })) {
    // Without a watchdog nobody would end an unanswered request: quit now rather than never.
    quit_now(life.shell, state, *life.etapi);
  }
}

void close_watchdog(const WindowLife& life, std::uint64_t generation, std::stop_token stop) {
  if (life.watchdog_sleep) {
    life.watchdog_sleep(generation);
  } else {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    woken.wait_for(lock, stop, life.close_delay, [] { return false; });
  }
  // Stopped at exit: the process is ending already.
  if (stop.stop_requested()) return;
  const bool acked = life.state.close_acked.load();
  const bool pending = life.state.close_pending.load();
  if (!acked && pending && life.state.close_generation.load() == generation) {
    quit_now(life.shell, life.state, *life.etapi);
  }
}

void quit_now(Shell& shell, WindowState& state, http::HttpStopSlot& etapi) {
  state.quitting.store(true);
  etapi.stop();
  shell.request_exit(0);
}

void show_main_window(Shell& shell) {
  if (!shell.window_exists()) return;
  // A step the window manager does not take leaves the window as it was: nothing to report.
  (void)shell.window_unminimise();
  (void)shell.window_show();
  (void)shell.window_focus();
}

void hide_main_window(Shell& shell, const WindowState& state) {
  if (!shell.window_exists()) return;
  // As in show_main_window, a step not taken leaves the window as it was.
  if (state.tray_ready.load()) {
    (void)shell.window_hide();
  } else {
    // A hidden window without a tray icon could never be brought back.
    (void)shell.window_minimise();
  }
}

void on_tray_menu(const WindowLife& life, const std::string& item_id) {
  if (item_id == "show") {
    show_main_window(life.shell);
  } else if (item_id == "hide") {
    hide_main_window(life.shell, life.state);
  } else if (item_id == "quit") {
    request_app_close(life);
  }
}

CommandRows window_commands_rows(WindowState& state, EtapiState& etapi) {
  return {
      command("close_ack", CommandMode::UiThread, [&state](Core&) { state.close_acked.exchange(true); }),
      command("cancel_quit", CommandMode::Inline, [&state](Core&) { state.close_pending.exchange(false); }),
      command("quit_app", CommandMode::UiThread,
              [&state, &etapi](Core& core) { quit_now(core.shell, state, *etapi.stop_slot); }),
  };
}

}  // namespace torvane
