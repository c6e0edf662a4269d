// The life of the main window as the user sees it: the set-up step (tray icon), a window's close
// request, showing and hiding the main window, the close handshake with the page and quitting.
// Everything here talks to the abstract Shell, so the handshake runs against a recording shell
// in tests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "core/command_row.h"
#include "cmd/etapi/etapi_state.h"
#include "platform/shell/shell.h"
#include "util/thread_owner.h"

namespace torvane {

inline constexpr std::chrono::milliseconds kCloseHandshakeDelay{3000};

// The window life's state: the close handshake's flags (any thread may read them), the number
// of the close request opened last (0 before the first) and the watchdogs that guard requests.
struct WindowState {
  std::atomic<bool> quitting{false};
  std::atomic<bool> close_pending{false};
  std::atomic<bool> close_acked{false};
  std::atomic<bool> tray_ready{false};  // something shows the tray icon now
  // Each opened request gets the next number, so a watchdog can tell whether the request it
  // guards is still the open one: a late watchdog of a cancelled request must not quit a new one.
  std::atomic<std::uint64_t> close_generation{0};
  // Last, so the watchdogs stop before what they read goes.
  ThreadOwner watchdogs{"close watchdog"};
};

// What the window-life handlers need: the shell, the window state, the agent interface's stop
// slot and the time the page has to take a close request over.
struct WindowLife {
  Shell& shell;
  WindowState& state;
  std::shared_ptr<http::HttpStopSlot> etapi;
  std::chrono::milliseconds close_delay = kCloseHandshakeDelay;
  // Test hooks. `watchdog_sleep` replaces the watchdog's one sleep (it gets the request's
  // number), so a test decides when each watchdog wakes; `watchdog_finished` is called as each
  // watchdog ends, whatever it decided.
  std::function<void(std::uint64_t generation)> watchdog_sleep;
  std::function<void(std::uint64_t generation)> watchdog_finished;
};

enum class CloseDecision { Allow, Prevent };

// The set-up step: builds the tray icon ("tray icon unavailable: …" on standard error when
// nothing shows it) and sets the flag `tray_ready` accordingly. Runs once on the UI thread.
void setup_app(const WindowLife& life);

// Something came to show the tray icon, or nothing shows it any more, on the UI thread: the flag
// `tray_ready` follows it, the line on standard error says why the tray went, and a window hidden
// to the tray is shown again.
void on_tray_shown(const WindowLife& life, bool shown, const std::string& why);

// A window's close request, on the UI thread. While quitting the close goes through; otherwise
// it is prevented and the main window is hidden (agent interface running) or the handshake opens.
CloseDecision on_window_close_request(const WindowLife& life);

// Opens the close handshake: shows the window, emits "app-close-requested" and starts a
// watchdog that quits unless this very request is acknowledged or cancelled in time.
void request_app_close(const WindowLife& life);

// The watchdog of the request numbered `generation`: one sleep of the close delay, then it
// quits when that request is still the open one, pending and unacknowledged. A stop ends the
// sleep early and decides nothing.
void close_watchdog(const WindowLife& life, std::uint64_t generation, std::stop_token stop = {});

// Sets the flag `quitting`, stops the agent interface, then requests exit code 0.
void quit_now(Shell& shell, WindowState& state, http::HttpStopSlot& etapi);

void show_main_window(Shell& shell);
void hide_main_window(Shell& shell, const WindowState& state);  // hides while the tray is shown, else minimises

// The tray menu's choices: "show", "hide", "quit"; other ids are ignored.
void on_tray_menu(const WindowLife& life, const std::string& item_id);

// `close_ack`, `cancel_quit` and `quit_app`.
CommandRows window_commands_rows(WindowState& state, EtapiState& etapi);

}  // namespace torvane
