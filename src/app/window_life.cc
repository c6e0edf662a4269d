#include "app/window_life.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>

#include "app/app_state.h"
#include "core/app_flags.h"
#include "core/core.h"
#include "util/thread_owner.h"

namespace torvane {
namespace {

// Each opened request gets the next number, so a watchdog can tell whether the request it
// guards is still the open one: a late watchdog of a cancelled request must not quit a new one.
std::atomic<std::uint64_t> close_generation{0};

bool agent_interface_runs(const WindowLife& life) { return life.etapi && life.etapi->running(); }

ThreadOwner& close_watchdogs() {
  static ThreadOwner owner("close watchdog");
  return owner;
}

void run_watchdog(const WindowLife& life, std::uint64_t generation, std::stop_token stop) {
  close_watchdog(life, generation, stop);
  if (life.watchdog_finished) life.watchdog_finished(generation);
}

}  // namespace

std::uint64_t current_close_generation() { return close_generation.load(); }

void stop_close_watchdogs() { close_watchdogs().stop(); }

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
    auto built = life.shell.create_tray(std::move(tray));
    if (built) {
      process_flags().tray_ready.store(true);
    } else {
      process_flags().tray_ready.store(false);
      std::fprintf(stderr, "tray icon unavailable: %s\n", built.error().message.c_str());
    }
  } catch (...) {
    process_flags().tray_ready.store(false);
    std::fputs("tray icon unavailable (backend panicked)\n", stderr);
  }
  // The agent interface would start here when configured; it is not part of this build.
}

CloseDecision on_window_close_request(const WindowLife& life) {
  const bool serving = agent_interface_runs(life);
  if (process_flags().quitting.load()) return CloseDecision::Allow;
  if (serving) {
    hide_main_window(life.shell);
  } else {
    request_app_close(life);
  }
  return CloseDecision::Prevent;
}

void request_app_close(const WindowLife& life) {
  if (process_flags().quitting.load()) return;
  if (process_flags().close_pending.exchange(true)) {
    show_main_window(life.shell);
    return;
  }
  const std::uint64_t generation = close_generation.fetch_add(1) + 1;
  process_flags().close_acked.exchange(false);
  show_main_window(life.shell);
  if (!life.shell.emit("app-close-requested", "null")) {
    quit_now(life.shell, *life.etapi);
    return;
  }
  if (!close_watchdogs().start([life, generation](std::stop_token stop) { run_watchdog(life, generation, stop); })) {
    // Without a watchdog nobody would end an unanswered request: quit now rather than never.
    quit_now(life.shell, *life.etapi);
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
  const bool acked = process_flags().close_acked.load();
  const bool pending = process_flags().close_pending.load();
  if (!acked && pending && close_generation.load() == generation) quit_now(life.shell, *life.etapi);
}

void quit_now(Shell& shell, EtapiStopSlot& etapi) {
  process_flags().quitting.store(true);
  etapi.stop();
  shell.request_exit(0);
}

void show_main_window(Shell& shell) {
  if (!shell.window_exists()) return;
  (void)shell.window_unminimise();
  (void)shell.window_show();
  (void)shell.window_focus();
}

void hide_main_window(Shell& shell) {
  if (!shell.window_exists()) return;
  if (process_flags().tray_ready.load()) {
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
    hide_main_window(life.shell);
  } else if (item_id == "quit") {
    request_app_close(life);
  }
}

CommandRows window_commands_rows() {
  return {
      command("close_ack", CommandMode::UiThread, [](Core& core) { core.flags.close_acked.exchange(true); }),
      command("cancel_quit", CommandMode::Inline, [](Core& core) { core.flags.close_pending.exchange(false); }),
      command("quit_app", CommandMode::UiThread,
              [](Core& core) { quit_now(core.shell, *core.app.etapi_stop_signal); }),
  };
}

}  // namespace torvane
