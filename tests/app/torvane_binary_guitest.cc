// The real program under Xvfb: its window appears, a close request without the agent interface
// ends it with code 0 once the page has not answered for about 3 s, a second launch (by any path
// to the data folder) hands over and leaves the data folder alone, another user's socket under
// the guard's name changes nothing, and without a display it exits 101. On a desktop of its own
// with a window manager: a close while the agent interface runs hides the window only where a
// tray host shows the icon, and a window hidden to the tray comes back when the tray goes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <spawn.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/private_desktop.h"
#include "platform/instance/single_instance.h"
#include "support/bind_mount.h"
#include "support/driver.h"
#include "support/foreign_listener.h"
#include "support/temp_dir.h"
#include "util/json.h"

// Xlib's macros (None, Bool, Status…) clash with other headers: it comes last.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The program, started through `wrapper`'s words (unshare) where there are some, with `extra_env`
// in its environment: "NAME=VALUE" sets NAME, a bare "NAME" removes it.
pid_t launch(const std::filesystem::path& appdata, bool with_display,
             const std::vector<std::string>& extra_env = {}, const char* stderr_file = nullptr,
             const std::vector<std::string>& wrapper = {}) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("APPDATA=")) continue;
    bool replaced = false;
    for (const auto& extra : extra_env) replaced |= entry.starts_with(extra.substr(0, extra.find('=')) + "=");
    if (replaced) continue;
    if (!with_display && (entry.starts_with("DISPLAY=") || entry.starts_with("WAYLAND_DISPLAY="))) continue;
    env.emplace_back(entry);
  }
  if (!appdata.empty()) env.push_back("APPDATA=" + appdata.string());
  for (const auto& extra : extra_env) {
    if (extra.find('=') != std::string::npos) env.push_back(extra);
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> words = wrapper;
  words.emplace_back(TORVANE_BINARY);
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stderr_file != nullptr) posix_spawn_file_actions_addopen(&actions, 2, stderr_file, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

// The exit code once the process has ended within `limit`; none when it is still running.
std::optional<int> wait_exit(pid_t pid, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

Window find_named(Display* display, Window window, const char* name) {
  char* title = nullptr;
  if (XFetchName(display, window, &title) && title) {
    bool match = std::string_view(title) == name;
    XFree(title);
    if (match) return window;
  }
  Window root, parent, *children = nullptr;
  unsigned int count = 0;
  Window found = 0;
  if (XQueryTree(display, window, &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count && !found; ++i) found = find_named(display, children[i], name);
    if (children) XFree(children);
  }
  return found;
}

// A window the walk found may be gone by the time it is asked for its name (the program makes
// and drops windows as it starts); Xlib's own handler would end this test process for that.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

Window wait_for_window(Display* display, const char* name, std::chrono::seconds limit) {
  XSetErrorHandler(ignore_x_errors);
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (Window w = find_named(display, DefaultRootWindow(display), name)) return w;
    std::this_thread::sleep_for(50ms);
  }
  return 0;
}

// True once the page has painted text into the window within `limit`: the page is loaded then
// (the blank web view is all white, the page's heading dark).
bool wait_for_painted_page(Display* display, Window window, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable) {
      if (XImage* image = XGetImage(display, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap)) {
        int dark = 0;
        for (int y = 0; y < image->height && dark < 50; y += 2) {
          for (int x = 0; x < image->width && dark < 50; x += 2) {
            const unsigned long pixel = XGetPixel(image, x, y);
            if (((pixel >> 16) & 0xff) < 0x60 && ((pixel >> 8) & 0xff) < 0x60 && (pixel & 0xff) < 0x60) ++dark;
          }
        }
        XDestroyImage(image);
        if (dark >= 50) return true;
      }
    }
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// The files WebKit writes for its network process in the web-view folder below `cache` (one
// folder per data folder); true once there are some within `limit`.
bool wait_for_web_view_files(const std::filesystem::path& cache, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(cache, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
      if (it->is_regular_file(error)) return true;
    }
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// What a window manager sends when the user closes a window.
void send_close_request(Display* display, Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
}

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(TorvaneProgram, WindowSecondLaunchAndCloseHandshake) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr) << "the gui tests need an X display";
  torvane::testing::TempDir appdata;
  // The agent interface stays off, so a close request runs the handshake.
  std::filesystem::create_directories(appdata / "torvane");
  const auto settings = appdata.path() / "torvane" / "settings.json";
  std::ofstream(settings) << "{\"etapi_enabled\": false}\n";

  pid_t first = launch(appdata.path(), true);
  ASSERT_GT(first, 0);
  Window window = wait_for_window(display, "Torvane", 60s);
  ASSERT_NE(window, 0u) << "no window named Torvane";

  const std::string before = read_all(settings);
  struct stat st_before{};
  ASSERT_EQ(stat(settings.c_str(), &st_before), 0);
  pid_t second = launch(appdata.path(), true);
  ASSERT_GT(second, 0);
  EXPECT_EQ(wait_exit(second, 10s), std::optional<int>(0));
  struct stat st_after{};
  ASSERT_EQ(stat(settings.c_str(), &st_after), 0);
  EXPECT_EQ(read_all(settings), before);
  EXPECT_EQ(st_after.st_mtim.tv_sec, st_before.st_mtim.tv_sec);
  EXPECT_EQ(st_after.st_mtim.tv_nsec, st_before.st_mtim.tv_nsec);
  EXPECT_EQ(wait_exit(first, 0s), std::nullopt) << "the first instance keeps running";

  // Without a page to hear it, the close request quits at once (as it must); wait for the page
  // so the handshake itself is what the test sees.
  if (!wait_for_painted_page(display, window, 60s)) {
    kill(first, SIGKILL), waitpid(first, nullptr, 0);
    FAIL() << "the page never painted";
  }
  const auto asked = Clock::now();
  send_close_request(display, window);
  auto code = wait_exit(first, 30s);
  const auto waited = Clock::now() - asked;
  if (!code) kill(first, SIGKILL), waitpid(first, nullptr, 0);
  EXPECT_EQ(code, std::optional<int>(0));
  // The page did not take the request over, so the handshake's wait ran out first.
  EXPECT_GE(waited, 2500ms);
  XCloseDisplay(display);
}

// Ends the program the way a session does and waits for it.
void terminate(pid_t pid) {
  ::kill(pid, SIGTERM);
  if (!wait_exit(pid, 30s)) {
    ::kill(pid, SIGKILL);
    wait_exit(pid, 10s);
  }
}

TEST(TorvaneProgram, TheWebViewKeepsItsFilesOutOfTheDataFolder) {
  torvane::testing::TempDir base;
  const auto data = base.path() / "xdg-data" / "torvane";  // the data folder when APPDATA is unset
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  pid_t pid = launch({}, true, {"XDG_DATA_HOME=" + (base.path() / "xdg-data").string(),
                               "XDG_CACHE_HOME=" + (base.path() / "xdg-cache").string()});
  ASSERT_GT(pid, 0);
  EXPECT_NE(wait_for_window(display, "Torvane", 60s), 0u);
  // The folders stay clean only once WebKit has written where it writes.
  EXPECT_TRUE(wait_for_web_view_files(base.path() / "xdg-cache" / "torvane", 60s));
  terminate(pid);
  XCloseDisplay(display);
  for (const char* name : {"hsts-storage.sqlite", "storage", "mediakeys", "databases", "localstorage"}) {
    EXPECT_FALSE(std::filesystem::exists(data / name)) << name;
  }
  EXPECT_TRUE(std::filesystem::exists(base.path() / "xdg-cache" / "torvane"));
  struct stat status {};
  if (::stat(data.c_str(), &status) == 0) {
    EXPECT_EQ(status.st_mode & 0777, 0700u);
  }
}

TEST(TorvaneProgram, AFailedAgentStartAtLaunchIsToldOnStandardError) {
  torvane::testing::TempDir appdata;
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor holder(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const unsigned port = holder.local_endpoint().port();
  std::filesystem::create_directories(appdata / "torvane");
  torvane::testing::write_file(appdata / "torvane" / "settings.json",
                               R"({"font_family":"Inter","font_size":15,"dark_mode":false,"shell":"bash","shell_arg":"-c","etapi_enabled":true,"etapi_token":"tok-9f3e","etapi_host":"127.0.0.1","etapi_port":)" +
                                   std::to_string(port) + "}");
  const auto errors = appdata / "stderr";
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  pid_t pid = launch(appdata.path(), true, {"TORVANE_NO_KEYRING=1"}, errors.c_str());
  ASSERT_GT(pid, 0);
  EXPECT_NE(wait_for_window(display, "Torvane", 60s), 0u);
  // The agent starts after the window is shown, from the set-up step: wait for its line.
  for (const auto until = std::chrono::steady_clock::now() + 30s;
       read_all(errors).find("did not start") == std::string::npos && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
  }
  terminate(pid);
  XCloseDisplay(display);
  const std::string text = read_all(errors);
  EXPECT_NE(text.find("torvane: the agent interface did not start: Cannot bind 127.0.0.1:" + std::to_string(port) +
                      ": Address already in use (os error 98)\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("tok-9f3e"), std::string::npos) << "the token must not be written out";
}

// An X server of the test's own, ended with the test: what its clients start on demand for the
// display (a session bus autolaunched for it) ends with it.
class OwnDisplay {
 public:
  OwnDisplay() {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
    char* argv[] = {const_cast<char*>("Xvfb"), const_cast<char*>("-displayfd"), const_cast<char*>("3"),
                    const_cast<char*>("-screen"), const_cast<char*>("0"), const_cast<char*>("1280x1024x24"),
                    const_cast<char*>("-nolisten"), const_cast<char*>("tcp"), nullptr};
    if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(ready[1]);
    // The server writes its display number once it takes clients; it ends the line with a newline.
    std::string number;
    char c = 0;
    while (pid_ > 0 && ::read(ready[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(ready[0]);
    if (!number.empty()) name_ = ":" + number;
  }
  ~OwnDisplay() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  OwnDisplay(const OwnDisplay&) = delete;
  OwnDisplay& operator=(const OwnDisplay&) = delete;

  // Empty when the server did not start.
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// As after `su` without a fresh login: no session bus in the environment, and XDG_RUNTIME_DIR
// naming another user's folder that everyone may write. The libraries then start a session bus
// for the display from the program's environment, and with it the accessibility bus and the
// settings reader, which would make their sockets and files in that folder.
TEST(TorvaneProgram, AnotherUsersRuntimeFolderStaysEmpty) {
  if (::geteuid() != 0) GTEST_SKIP() << "a folder of another user is made with chown, as root";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  torvane::testing::TempDir appdata;
  torvane::testing::TempDir base;
  const auto runtime = base.path() / "run-theirs";
  ASSERT_TRUE(std::filesystem::create_directory(runtime));
  ASSERT_EQ(::chown(runtime.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  ASSERT_EQ(::chmod(runtime.c_str(), 0777), 0);
  const auto errors = base.path() / "stderr";

  const OwnDisplay x;
  ASSERT_FALSE(x.name().empty()) << "Xvfb did not start";
  Display* display = XOpenDisplay(x.name().c_str());
  ASSERT_NE(display, nullptr);
  pid_t pid = launch(appdata.path(), true,
                     {"DISPLAY=" + x.name(), "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS",
                      "XDG_RUNTIME_DIR=" + runtime.string(), "TORVANE_NO_KEYRING=1"},
                     errors.c_str());
  ASSERT_GT(pid, 0);
  // The accessibility bus is asked for while GTK starts, before the window exists; the page's
  // processes have started once it has painted.
  const Window window = wait_for_window(display, "Torvane", 60s);
  EXPECT_NE(window, 0u);
  if (window != 0) {
    EXPECT_TRUE(wait_for_painted_page(display, window, 60s));
  }
  terminate(pid);
  XCloseDisplay(display);

  std::vector<std::string> made;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(runtime)) made.push_back(entry.path().string());
  EXPECT_TRUE(made.empty()) << made.front();
  const std::string text = read_all(errors);
  EXPECT_TRUE(text.starts_with("torvane: XDG_RUNTIME_DIR is left out: " + runtime.string() +
                               " belongs to another user (uid " + std::to_string(nobody->pw_uid) + ")\n"))
      << text;
}

// One data folder reached by another path (a link, a bind mount): a second launch there hands
// over and writes nothing, the driver there is refused, and while a driver holds the folder a
// launch by the other path is refused with the driver's words.
TEST(TorvaneProgram, OneProgramPerDataFolderWhateverPathReachesIt) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  torvane::testing::TempDir root;
  const auto data = root / "app";
  std::filesystem::create_directories(data / "torvane");
  std::filesystem::create_directory(root / "bound");
  std::filesystem::create_directory_symlink(data, root / "link");
  const auto settings = data / "torvane" / "settings.json";
  std::ofstream(settings) << "{\"etapi_enabled\": false}\n";
  struct Case {
    const char* name;
    std::filesystem::path appdata;
    std::vector<std::string> wrapper;
  };
  const std::string bind_refused = torvane::testing::bind_mount_refused();
  const Case cases[] = {{"a link", root / "link", {}},
                        {"a bind mount", root / "bound", torvane::testing::bind_mount_wrapper(data, root / "bound")}};
  const std::string held = "another Torvane program is using the data folder ";
  for (const Case& c : cases) {
    if (!c.wrapper.empty() && !bind_refused.empty()) continue;
    pid_t first = launch(data, true);
    ASSERT_GT(first, 0);
    ASSERT_NE(wait_for_window(display, "Torvane", 60s), 0u) << c.name;
    const std::string before = read_all(settings);
    struct stat st_before{};
    ASSERT_EQ(stat(settings.c_str(), &st_before), 0);

    pid_t second = launch(c.appdata, true, {}, nullptr, c.wrapper);
    ASSERT_GT(second, 0);
    const auto handed_over = wait_exit(second, 10s);
    if (!handed_over) terminate(second);
    EXPECT_EQ(handed_over, std::optional<int>(0)) << c.name;
    auto driver = torvane::testing::run_driver({}, {{"APPDATA", c.appdata.string()}, {"TORVANE_NO_KEYRING", "1"}},
                                               {"get_settings", "{}"}, c.wrapper);
    EXPECT_EQ(driver.exit_code, 3) << c.name << ": " << driver.errors;
    EXPECT_NE(driver.errors.find(held), std::string::npos) << c.name << ": " << driver.errors;
    struct stat st_after{};
    ASSERT_EQ(stat(settings.c_str(), &st_after), 0);
    EXPECT_EQ(read_all(settings), before) << c.name;
    EXPECT_EQ(st_after.st_mtim.tv_nsec, st_before.st_mtim.tv_nsec) << c.name;
    EXPECT_EQ(wait_exit(first, 0s), std::nullopt) << c.name << ": the first program keeps running";
    terminate(first);

    torvane::testing::DriverSession holder({{"APPDATA", data.string()}, {"TORVANE_NO_KEYRING", "1"}});
    holder.send(R"({"cmd":"get_ssh_profiles"})");
    ASSERT_EQ(holder.next_line(), R"({"ok":[]})") << c.name;
    const auto errors = root / "stderr";
    pid_t refused = launch(c.appdata, true, {}, errors.c_str(), c.wrapper);
    ASSERT_GT(refused, 0);
    const auto code = wait_exit(refused, 30s);
    if (!code) terminate(refused);
    EXPECT_EQ(code, std::optional<int>(3)) << c.name;
    EXPECT_NE(read_all(errors).find("torvane: " + held + (c.appdata / "torvane").string() +
                                    "; stop it or point APPDATA elsewhere\n"),
              std::string::npos)
        << c.name << ": " << read_all(errors);
    holder.send(R"({"quit":true})");
  }
  XCloseDisplay(display);
  if (!bind_refused.empty()) GTEST_SKIP() << "the bind-mount case: " << bind_refused;
}

// Another user who binds the hand-over socket's name first neither keeps the program from
// starting nor is told anything: a second launch reaches the program on its fallback name.
TEST(TorvaneProgram, AnotherUsersSocketUnderTheGuardsNameNeitherStopsNorHearsTheProgram) {
  torvane::testing::TempDir appdata;
  std::filesystem::create_directories(appdata / "torvane");
  std::ofstream(appdata / "torvane" / "settings.json") << "{\"etapi_enabled\": false}\n";
  const auto name = torvane::SingleInstance::socket_name(appdata / "torvane");
  ASSERT_TRUE(name) << name.error().message;
  torvane::testing::ForeignListener theirs(*name);
  if (!theirs.skip_reason().empty()) GTEST_SKIP() << theirs.skip_reason();
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  pid_t first = launch(appdata.path(), true);
  ASSERT_GT(first, 0);
  EXPECT_NE(wait_for_window(display, "Torvane", 60s), 0u);
  EXPECT_EQ(wait_exit(first, 0s), std::nullopt) << "the program runs";
  pid_t second = launch(appdata.path(), true);
  ASSERT_GT(second, 0);
  const auto handed_over = wait_exit(second, 10s);
  if (!handed_over) terminate(second);
  EXPECT_EQ(handed_over, std::optional<int>(0));
  EXPECT_EQ(wait_exit(first, 0s), std::nullopt) << "the first program keeps running";
  terminate(first);
  XCloseDisplay(display);
  EXPECT_EQ(theirs.received().find("show"), std::string::npos) << theirs.received();
}

TEST(TorvaneProgram, NoDisplayExits101) {
  torvane::testing::TempDir appdata;
  pid_t pid = launch(appdata.path(), false);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(wait_exit(pid, 30s), std::optional<int>(101));
}

// ICCCM's WM_STATE of a client window, as its window manager keeps it.
constexpr long kWithdrawn = 0;
constexpr long kNormal = 1;
constexpr long kIconic = 3;

long wm_state(Display* display, Window window) {
  const Atom property = XInternAtom(display, "WM_STATE", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  long state = kWithdrawn;  // a window without WM_STATE is withdrawn
  if (XGetWindowProperty(display, window, property, 0, 2, False, property, &type, &format, &count, &after, &data) ==
          Success &&
      data != nullptr) {
    if (type == property && format == 32 && count >= 1) state = reinterpret_cast<long*>(data)[0];
    XFree(data);
  }
  return state;
}

// The window's state once it is other than `from`, within `limit`; `from` when it stays so.
long wait_for_state_other_than(Display* display, Window window, long from, std::chrono::seconds limit) {
  for (const auto until = Clock::now() + limit; Clock::now() < until;) {
    if (const long state = wm_state(display, window); state != from) return state;
    std::this_thread::sleep_for(50ms);
  }
  return from;
}

bool wait_for_window_manager(Display* display, std::chrono::seconds limit) {
  const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
  for (const auto until = Clock::now() + limit; Clock::now() < until;) {
    int count = 0;
    Atom* properties = XListProperties(display, DefaultRootWindow(display), &count);
    bool found = false;
    for (int i = 0; i < count; ++i) found |= properties[i] == check;
    if (properties) XFree(properties);
    if (found) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// True once the agent interface answers app-info within `limit`: it runs then.
bool wait_for_agent(unsigned port, const std::string& token, std::chrono::seconds limit) {
  namespace net = boost::asio;
  const std::string request = "GET /etapi/app-info HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                              "\r\nConnection: close\r\n\r\n";
  for (const auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(100ms)) {
    net::io_context io;
    net::ip::tcp::socket socket(io);
    boost::system::error_code error;
    socket.connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, error);
    if (error) continue;
    net::write(socket, net::buffer(request), error);
    std::string reply;
    net::read(socket, net::dynamic_buffer(reply), error);
    if (reply.starts_with("HTTP/1.1 200")) return true;
  }
  return false;
}

// The stand-in StatusNotifier watcher (stand_in_watcher.py) on a desktop's bus.
class StandInWatcher {
 public:
  StandInWatcher(const torvane::testing::PrivateDesktop& desktop, bool host) {
    torvane::testing::Pipe output;
    std::vector<std::string> argv{"/usr/bin/python3", std::string(TORVANE_SOURCE_DIR) + "/tests/app/stand_in_watcher.py"};
    if (host) argv.emplace_back("--host");
    child_ = torvane::testing::spawn_child(argv, torvane::testing::environment_with(desktop.environment()),
                                           {{input_.read, 0}, {output.write, 1}});
    input_.close_read();
    output.close_write();
    ready_ = torvane::testing::read_line(output.read, 30s) == std::optional<std::string>("ready");
  }
  bool ready() const { return ready_; }
  void drop_host() { ASSERT_EQ(::write(input_.write, "drop-host\n", 10), 10); }
  // The end of its input takes it off the bus.
  void leave() {
    input_.close_write();
    EXPECT_EQ(child_.wait_exit(30s), std::optional<int>(0));
  }

 private:
  torvane::testing::Pipe input_;
  torvane::testing::OwnedChild child_;
  bool ready_ = false;
};

// The program on a private desktop (with the stand-in watcher when `host` says how it answers;
// none: no watcher), its agent interface running and its window shown.
struct TrayDesktop {
  torvane::testing::TempDir appdata;
  torvane::testing::PrivateDesktop desktop;
  std::optional<StandInWatcher> watcher;
  Display* display = nullptr;
  Window window = 0;
  std::filesystem::path errors = appdata / "stderr";
  pid_t program = -1;

  // Fails the test (fatally) when something does not come up.
  void start(std::optional<bool> host) {
    ASSERT_TRUE(desktop.ready()) << "Xvfb, openbox and dbus-daemon are needed";
    display = XOpenDisplay(desktop.display().c_str());
    ASSERT_NE(display, nullptr);
    ASSERT_TRUE(wait_for_window_manager(display, 30s));
    if (host) {
      watcher.emplace(desktop, *host);
      ASSERT_TRUE(watcher->ready());
    }
    unsigned port = 0;
    {
      boost::asio::io_context io;
      boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
      port = probe.local_endpoint().port();
    }
    std::filesystem::create_directories(appdata / "torvane");
    torvane::testing::write_file(appdata / "torvane" / "settings.json",
                                 R"({"font_family":"Inter","font_size":15,"dark_mode":false,"shell":"bash","shell_arg":"-c","etapi_enabled":true,"etapi_token":"tok-tray","etapi_host":"127.0.0.1","etapi_port":)" +
                                     std::to_string(port) + "}");
    auto env = desktop.environment();
    env.insert(env.end(), {"TORVANE_NO_KEYRING=1", "GDK_BACKEND=x11"});
    program = launch(appdata.path(), true, env, errors.c_str());
    ASSERT_GT(program, 0);
    window = wait_for_window(display, "Torvane", 60s);
    ASSERT_NE(window, 0u) << "no window named Torvane";
    // The agent starts after the tray, in the set-up step: once it answers, the tray is decided.
    ASSERT_TRUE(wait_for_agent(port, "tok-tray", 60s)) << read_all(errors);
    ASSERT_EQ(wait_for_state_other_than(display, window, kWithdrawn, 30s), kNormal);
  }
  ~TrayDesktop() {
    if (program > 0) terminate(program);
    if (display) XCloseDisplay(display);
  }
};

struct TrayCloseCase {
  const char* name;
  std::optional<bool> host;  // how the stand-in watcher answers; none: no watcher at all
  long state;                // the window's after the close
  const char* said;          // the tray's line on standard error; none: no such line
};

const TrayCloseCase kTrayCloseCases[] = {
    {"no watcher: minimised", std::nullopt, kIconic, "tray icon unavailable: no StatusNotifierWatcher on the session bus\n"},
    {"a watcher without a host: minimised", false, kIconic,
     "tray icon unavailable: no StatusNotifier host is registered with the StatusNotifierWatcher\n"},
    {"a watcher with a host: hidden to the tray", true, kWithdrawn, nullptr},
};

TEST(TorvaneProgram, ACloseWhileServingHidesOnlyToATrayAHostShows) {
  for (const auto& c : kTrayCloseCases) {
    SCOPED_TRACE(c.name);
    TrayDesktop run;
    run.start(c.host);
    if (::testing::Test::HasFatalFailure()) return;
    send_close_request(run.display, run.window);
    EXPECT_EQ(wait_for_state_other_than(run.display, run.window, kNormal, 30s), c.state);
    EXPECT_EQ(wait_exit(run.program, 0s), std::nullopt) << "the program goes on serving";
    const std::string text = read_all(run.errors);
    if (c.said) {
      EXPECT_NE(text.find(c.said), std::string::npos) << text;
    } else {
      EXPECT_EQ(text.find("tray icon unavailable"), std::string::npos) << text;
    }
  }
}

// A host reads the item's name for screen readers and draws the program's own picture, which
// the item serves from the folder it names.
TEST(TorvaneProgram, TheTrayIconIsNamedAndDrawnFromTheProgramsOwnPicture) {
  TrayDesktop run;
  run.start(true);
  if (::testing::Test::HasFatalFailure()) return;
  torvane::testing::Pipe output;
  auto reader = torvane::testing::spawn_child(
      {"/usr/bin/python3", std::string(TORVANE_SOURCE_DIR) + "/tests/app/tray_item.py"},
      torvane::testing::environment_with(run.desktop.environment()), {{output.write, 1}});
  output.close_write();
  const auto line = torvane::testing::read_line(output.read, 40s);
  EXPECT_EQ(reader.wait_exit(10s), std::optional<int>(0));
  ASSERT_TRUE(line) << "the tray item could not be read";
  auto item = torvane::json::read_value(*line);
  ASSERT_TRUE(item) << *line;
  EXPECT_EQ((*item)["IconAccessibleDesc"], "Torvane") << *line;
  EXPECT_EQ((*item)["Title"], "Torvane") << *line;
  ASSERT_TRUE((*item)["picture"].is_object()) << "no picture where the item says: " << *line;
  EXPECT_EQ((*item)["picture"]["format"], "PNG");
  EXPECT_GE((*item)["picture"]["width"].get<int>(), 22);
  // The picture lies in a folder of the program's own, not in a theme every program shares.
  const std::string folder = (*item)["IconThemePath"].get<std::string>();
  struct stat status {};
  ASSERT_EQ(::stat(folder.c_str(), &status), 0) << folder;
  EXPECT_EQ(status.st_uid, ::geteuid());
  EXPECT_EQ(status.st_mode & 022, 0u) << folder;
}

struct TrayGoneCase {
  const char* name;
  bool watcher_leaves;  // else its host goes
  const char* said;
};

const TrayGoneCase kTrayGoneCases[] = {
    {"the host goes", false, "tray icon unavailable: no StatusNotifier host is registered with the StatusNotifierWatcher\n"},
    {"the watcher leaves the bus", true, "tray icon unavailable: the StatusNotifierWatcher left the session bus\n"},
};

TEST(TorvaneProgram, AWindowHiddenToTheTrayComesBackWhenTheTrayGoes) {
  for (const auto& c : kTrayGoneCases) {
    SCOPED_TRACE(c.name);
    TrayDesktop run;
    run.start(true);
    if (::testing::Test::HasFatalFailure()) return;
    send_close_request(run.display, run.window);
    ASSERT_EQ(wait_for_state_other_than(run.display, run.window, kNormal, 30s), kWithdrawn);
    EXPECT_EQ(read_all(run.errors).find("tray icon unavailable"), std::string::npos);
    if (c.watcher_leaves) {
      run.watcher->leave();
    } else {
      run.watcher->drop_host();
    }
    EXPECT_EQ(wait_for_state_other_than(run.display, run.window, kWithdrawn, 30s), kNormal);
    const std::string text = read_all(run.errors);
    EXPECT_NE(text.find(c.said), std::string::npos) << text;
  }
}

}  // namespace
