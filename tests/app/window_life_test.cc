/*
 * Plays the window's close handshake, its tray icon and its timeout watchdogs against a shell that
 * only records what it is asked to do. The fixture builds an application over that shell, and
 * life() gives the code under test hooks into a gate, so that the test and not the clock decides
 * when a watchdog wakes. Closes, tray actions and commands run through the shell's run_on_ui;
 * afterwards the recorded events, exit requests and window operations are compared with the
 * expected ones. Watchdogs call back into the gate, so they have to be let go before the gate or
 * the shell is replaced.
 */
#include "platform/keyring/keyring_fake.h"
#include "app/window_life.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "app/startup.h"
#include "platform/shell/recording_shell.h"
#include "util/json.h"
#include "support/env_data_folder.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;

// Lets the test decide when each watchdog wakes, and waits until it has acted.
class WatchdogGate {
 public:
  // Runs in place of the watchdog's real delay. The generation is noted before the wait, so
  // release_all() also counts a watchdog that is still blocked here.
  void sleep(std::uint64_t generation) {
    std::unique_lock lock(mutex_);
    started_.insert(generation);
    changed_.notify_all();
    // The condition is tested before the first block, so a wake() that came before this sleep is
    // not lost: the generation is already in released_ and the call returns at once.
    changed_.wait(lock, [&] { return opened_ || released_.contains(generation); });
  }
  void finished(std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    finished_.insert(generation);
    changed_.notify_all();
  }
  // Releases the watchdog of `generation` and waits until it has decided.
  bool wake(std::uint64_t generation) {
    // The wait below gives the mutex up while it blocks; sleep() and finished() need it to move
    // on.
    std::unique_lock lock(mutex_);
    released_.insert(generation);
    changed_.notify_all();
    // Returns false if the watchdog has not reported within 30 seconds, so a stuck one shows up as
    // a failed assertion and not as a hanging test.
    return changed_.wait_for(lock, 30s, [&] { return finished_.contains(generation); });
  }
  std::size_t started() {
    std::lock_guard lock(mutex_);
    return started_.size();
  }
  // Every watchdog, one that has yet to begin its sleep too, wakes at once from now on.
  void open() {
    std::lock_guard lock(mutex_);
    opened_ = true;
    changed_.notify_all();
  }
  // Every watchdog that began sleeping is woken and has ended (they hold the shell).
  void release_all() {
    // Unlike open(), this frees only the generations that are in started_ now. The wait compares
    // set sizes, which works because each generation is entered once in either set. Its result is
    // dropped: after 30 seconds the teardown goes on regardless.
    std::unique_lock lock(mutex_);
    for (auto g : started_) released_.insert(g);
    changed_.notify_all();
    changed_.wait_for(lock, 30s, [&] { return finished_.size() >= started_.size(); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Entries are never taken out, so a generation once released stays released for the life of the
  // gate. A fresh gate is therefore needed when the numbering starts again.
  std::set<std::uint64_t> started_, released_, finished_;
  bool opened_ = false;
};

// Sets up one application, shell and gate per test. The table test also calls TearDown() and
// SetUp() by hand for each row, so SetUp() has to clear what an earlier run left as well as build
// the new state.
class WindowLifeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The application joins its watchdogs as it goes: none may be left asleep in the gate.
    gate_->open();
    // The old application goes first, while its gate and shell still exist, because its watchdogs
    // use both. On the first run app_ is null and this does nothing.
    app_.reset();
    gate_ = std::make_unique<WatchdogGate>();
    shell_ptr_ = std::make_unique<RecordingShell>();
    // Without this a receiver from an earlier row, already fired, would be read by the exit
    // observer of the next one.
    receiver_.reset();
    stopped_at_exit_.clear();
    app_ = std::make_unique<App>(testing::env_data_folder(), testing::env_home_folder(), shell(), nullptr, nullptr, testing::private_credential_store(), LoadedSettings{},
                                 LoadedSshProfiles{});
    // Registers the window commands with the dispatcher; command() reaches close_ack, cancel_quit
    // and quit_app through these rows.
    app_->dispatcher.add_rows(window_commands_rows(app_->window, app_->etapi));
    // Steps number the requests from 1, so "wake2" means generation base_generation_ + 2, whatever
    // the counter starts from.
    base_generation_ = app_->window.close_generation.load();
    RecordingShell::Observer observer;
    // Samples the stop signal at the moment of the exit request. Looking at it after the steps
    // could not tell whether it fired before or after that request. With no agent interface
    // started, false is recorded.
    observer.exit = [this](std::optional<int>) {
      std::lock_guard lock(mutex_);
      stopped_at_exit_.push_back(receiver_ ? receiver_->fired() : false);
    };
    shell().set_observer(observer);
  }
  // Waits for the sleeping watchdogs to finish, since gate_ is declared after app_ and is thus
  // destroyed before it.
  void TearDown() override {
    gate_->release_all();
  }

  RecordingShell& shell() const { return *shell_ptr_; }

  // Built from the current application and shell, so a new one must be taken after each SetUp().
  // The hooks capture the fixture and look gate_ up when they are called.
  WindowLife life() {
    // The real handshake delay is passed but not waited for, as the sleep hook set below takes its
    // place.
    WindowLife life{shell(), app_->window, app_->etapi.stop_slot, kCloseHandshakeDelay, {}, {}};
    life.watchdog_sleep = [this](std::uint64_t g) { gate_->sleep(g); };
    life.watchdog_finished = [this](std::uint64_t g) { gate_->finished(g); };
    return life;
  }

  // Starts no server: it only puts a stop sender in the slot, which is what makes the interface
  // count as running. The receiving end is kept for the exit observer. Call it after SetUp(),
  // which empties receiver_.
  void start_agent_interface() {
    auto [sender, receiver] = make_signal(OnDrop::Fires);
    std::lock_guard lock(app_->etapi.stop_slot->mutex);
    app_->etapi.stop_slot->sender.emplace(std::move(sender));
    receiver_ = receiver;
  }

  // Sends a command through the dispatcher as the page would and blocks until its reply arrives.
  // The responder refers to the local promise, which stays alive because get() returns only once
  // the reply has been set.
  Reply command(const std::string& name) {
    std::promise<Reply> reply;
    auto future = reply.get_future();
    Invocation invocation{name, json::Value::object(),
                          Responder([&](Reply r) { reply.set_value(std::move(r)); })};
    bool taken = false;
    // Window commands run where the dispatcher runs synchronous commands: the UI thread.
    shell().run_on_ui([&] { taken = app_->dispatcher.invoke_handler(std::move(invocation)); });
    EXPECT_TRUE(taken) << name;
    return future.get();
  }

  // The window operations so far, one letter each: unminimise, show, focus, hide, minimise.
  std::string window_ops() const {
    static const std::map<std::string, char> letters{
        {"unminimise", 'u'}, {"show", 's'}, {"focus", 'f'}, {"hide", 'h'}, {"minimise", 'm'}};
    std::string out;
    // An operation missing from the table makes at() throw, so a new kind of window operation
    // cannot slip by unseen. Operations add up over a whole row: two showings give "usfusf".
    for (const auto& op : shell().window_operations()) out += letters.at(op);
    return out;
  }

  // Counts the events and checks each one on the way, so an event of another name or with a
  // payload fails the test instead of being counted silently.
  std::size_t close_events() const {
    std::size_t n = 0;
    for (const auto& e : shell().events()) {
      EXPECT_EQ(e.name, "app-close-requested");
      EXPECT_EQ(e.payload, "null");
      ++n;
    }
    return n;
  }

  // Declared before app_ so that it is destroyed after it; the application is built on this shell.
  std::unique_ptr<RecordingShell> shell_ptr_;
  std::unique_ptr<App> app_;
  // One per application: its requests are numbered from 1 again.
  std::unique_ptr<WatchdogGate> gate_ = std::make_unique<WatchdogGate>();
  std::uint64_t base_generation_ = 0;
  std::optional<SignalReceiver> receiver_;
  std::mutex mutex_;
  std::vector<bool> stopped_at_exit_;
};

// One scenario and the outcome expected after its last step. Nothing is compared between steps
// except the command replies, the tray state and whether a watchdog woke.
struct HandshakeCase {
  const char* name;
  bool agent_interface;
  bool tray;
  bool page_open;
  // Steps: close (a window's close request), tray-show, tray-hide, tray-quit, ack, cancel,
  // quit (the command quit_app), wakeN (the watchdog of the N-th opened request wakes),
  // tray-gone and tray-back (nothing shows the tray icon any more, something shows it again).
  const char* steps;
  const char* decisions;  // one letter per close: P prevented, A allowed
  std::size_t events;
  std::size_t exits;      // exit requests, each with code 0
  const char* ops;        // window operations, as window_ops() spells them
};

// The row "cancel then close" reads so: the first close opens request 1, cancel withdraws it, and
// the second close opens request 2. That makes two events, "PP" and "usfusf". wake1 finds its
// request outdated and does nothing, while wake2 finds request 2 unanswered and quits, hence one
// exit.
const HandshakeCase kCases[] = {
    {"no ack: the watchdog quits", false, true, true, "close wake1", "P", 1, 1, "usf"},
    {"ack: no quit, later closes only show", false, true, true, "close ack wake1 close close",
     "PPP", 1, 0, "usfusfusf"},
    {"cancel before the watchdog: nothing", false, true, true, "close cancel wake1", "P", 1, 0,
     "usf"},
    {"cancel then close: a new request with its own watchdog", false, true, true,
     "close cancel close wake1 wake2", "PP", 2, 1, "usfusf"},
    {"an old watchdog leaves a new request alone", false, true, true,
     "close cancel close wake1 ack wake2", "PP", 2, 0, "usfusf"},
    {"an ack before any request does not count", false, true, true, "ack close wake1", "P", 1, 1,
     "usf"},
    {"quit_app without a request quits at once", false, true, true, "quit", "", 0, 1, ""},
    {"quit_app while asked", false, true, true, "close quit", "P", 1, 1, "usf"},
    {"emit failure quits at once", false, true, false, "close", "P", 0, 1, "usf"},
    {"agent interface, tray: close hides", true, true, true, "close close", "PP", 0, 0, "hh"},
    {"agent interface, no tray: close minimises", true, false, true, "close", "P", 0, 0, "m"},
    {"tray quit runs the handshake with the agent interface", true, true, true, "tray-quit quit",
     "", 1, 1, "usf"},
    {"a watchdog after quitting asks again", false, true, true, "close quit wake1", "P", 1, 2,
     "usf"},
    {"after quitting closes pass and tray quit is inert", false, true, true,
     "quit close tray-quit close", "AA", 0, 1, ""},
    {"acks and cancels after quitting change nothing", false, true, true,
     "quit ack cancel close", "A", 0, 1, ""},
    {"tray show and hide", false, true, true, "tray-hide tray-show", "", 0, 0, "husf"},
    {"the tray goes under a hidden window: it comes back", true, true, true, "close tray-gone", "P", 0, 0,
     "husf"},
    {"the tray gone, a close minimises", true, true, true, "tray-gone close", "P", 0, 0, "m"},
    {"the tray goes under a shown window: it stays as it is", false, true, true, "tray-gone", "", 0, 0, ""},
    {"a tray shown later takes the close", true, false, true, "tray-back close", "P", 0, 0, "h"},
    {"the tray back, then gone again", true, true, true, "tray-gone tray-back close tray-gone", "P", 0, 0,
     "husf"},
};

TEST_F(WindowLifeTest, HandshakeStateTable) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Gives each row a fresh application and empty recordings. For the first row this repeats the
    // set-up that the test framework has just done.
    TearDown();
    SetUp();
    // The tray failure must be set before setup_app(), which is what tries to create the icon.
    if (!c.tray) shell().set_tray_failure("no StatusNotifierWatcher on the session bus");
    shell().set_page_open(c.page_open);
    const WindowLife l = life();
    ::testing::internal::CaptureStderr();
    shell().run_on_ui([&] { setup_app(l); });
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_EQ(app_->window.tray_ready.load(), c.tray);
    if (c.agent_interface) start_agent_interface();

    std::string decisions;
    std::istringstream steps(c.steps);
    for (std::string step; steps >> step;) {
      if (step == "close") {
        shell().run_on_ui([&] {
          decisions += on_window_close_request(l) == CloseDecision::Prevent ? 'P' : 'A';
        });
      } else if (step == "tray-gone" || step == "tray-back") {
        auto tray = shell().tray();
        ASSERT_TRUE(tray);
        ::testing::internal::CaptureStderr();
        // Reports the icon's loss or return through the tray's own callback. The reason text
        // reaches stderr only on a loss; a return prints nothing.
        shell().run_on_ui([&] { tray->on_shown(step == "tray-back", "the StatusNotifierWatcher left the session bus"); });
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  step == "tray-back" ? "" : "tray icon unavailable: the StatusNotifierWatcher left the session bus\n");
        EXPECT_EQ(app_->window.tray_ready.load(), step == "tray-back");
      } else if (step.starts_with("tray-")) {
        // "tray-quit" becomes the menu id "quit". The branch for tray-gone and tray-back has to
        // stay ahead of this one, or they would be sent as the menu ids "gone" and "back".
        auto tray = shell().tray();
        ASSERT_TRUE(tray);
        shell().run_on_ui([&] { tray->on_menu(step.substr(5)); });
      } else if (step == "ack") {
        EXPECT_EQ(command("close_ack").data, "null");
      } else if (step == "cancel") {
        EXPECT_EQ(command("cancel_quit").data, "null");
      } else if (step == "quit") {
        EXPECT_EQ(command("quit_app").data, "null");
      } else if (step.starts_with("wake")) {
        // Returns only after the watchdog has decided, so the next step sees its effect.
        ASSERT_TRUE(gate_->wake(base_generation_ + std::stoul(step.substr(4)))) << step;
      } else {
        FAIL() << "unknown step " << step;
      }
    }
    EXPECT_EQ(decisions, c.decisions);
    // In the row whose page is not open the emit fails: no event is recorded, yet the generation
    // still rises by one, which the next check allows for.
    EXPECT_EQ(close_events(), c.events);
    // One watchdog per emitted event, none otherwise.
    EXPECT_EQ(app_->window.close_generation.load() - base_generation_, c.page_open ? c.events : 1u);
    auto exits = shell().exit_requests();
    EXPECT_EQ(exits.size(), c.exits);
    for (const auto& code : exits) {
      EXPECT_EQ(code, std::optional<int>(0));
    }
    EXPECT_EQ(window_ops(), c.ops);
    if (c.exits > 0) {
      EXPECT_TRUE(app_->window.quitting.load());
    }
    if (c.agent_interface && c.exits > 0) {  // NOLINT
      std::lock_guard lock(mutex_);
      // front() belongs to the first exit request, the one the stop signal has to precede.
      ASSERT_FALSE(stopped_at_exit_.empty());
      EXPECT_TRUE(stopped_at_exit_.front()) << "the stop signal fires before the exit request";
      EXPECT_FALSE(app_->etapi.stop_slot->running());
    }
  }
}

// The ids matter beyond the labels: the table's tray steps pass these same words to on_menu().
TEST_F(WindowLifeTest, TrayIconHasTheThreeItemsInOrder) {
  const WindowLife l = life();
  shell().run_on_ui([&] { setup_app(l); });
  auto tray = shell().tray();
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->id, "main");
  EXPECT_EQ(tray->tooltip, "Torvane");
  ASSERT_EQ(tray->items.size(), 3u);
  const std::pair<const char*, const char*> expected[] = {
      {"show", "Show Torvane"}, {"hide", "Hide"}, {"quit", "Quit"}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(tray->items[i].id, expected[i].first);
    EXPECT_EQ(tray->items[i].text, expected[i].second);
  }
  EXPECT_TRUE(app_->window.tray_ready.load());
  // Activating the icon has the same effect as its "show" item.
  shell().run_on_ui([&] { tray->on_activate(); });
  EXPECT_EQ(window_ops(), "usf");
}

TEST_F(WindowLifeTest, TrayFailureIsReportedAndLeavesNoTray) {
  shell().set_tray_failure("no StatusNotifierWatcher on the session bus");
  // Set to true beforehand, so the last check proves that setup_app() clears the flag and does not
  // just leave a default.
  app_->window.tray_ready.store(true);
  const WindowLife l = life();
  ::testing::internal::CaptureStderr();
  shell().run_on_ui([&] { setup_app(l); });
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "tray icon unavailable: no StatusNotifierWatcher on the session bus\n");
  EXPECT_FALSE(app_->window.tray_ready.load());
}

// The watchdog's own sleep, with a short delay: an unanswered request ends in exit code 0.
TEST_F(WindowLifeTest, UnansweredRequestQuitsAfterTheDelay) {
  // The sleep hook is left empty here, so the 20 ms delay really passes. The finished hook fulfils
  // the promise, and waiting for it keeps the exit requests from being read too early.
  std::promise<void> finished;
  WindowLife l{shell(), app_->window, app_->etapi.stop_slot, 20ms, {},
               [&](std::uint64_t) { finished.set_value(); }};
  shell().run_on_ui([&] { EXPECT_EQ(on_window_close_request(l), CloseDecision::Prevent); });
  ASSERT_EQ(finished.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(shell().exit_requests(), std::vector<std::optional<int>>{0});
}

}  // namespace
}  // namespace torvane
