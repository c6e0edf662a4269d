// Each data store grown by 10x steps, 1k to 100k entries, through the headless driver, beside a
// Python peer that does json.load + json.dump + fsync of the same file in the same run. Linear
// work shows as about 10 per 10x; the last column is the time at that size over the peer's.
//
//   categories, folders       load_categories (every root registered) / save_categories
//   categories, active_tabs   the same with a map of that many members
//   ssh profiles              start-up load (get_ssh_profiles) / save_ssh_profiles
//   settings' snippets        start-up load (get_settings) / save_settings
//   session index             load_session_index (a fresh driver) / save_session_index
//   path grants               the first check (the file read) / a prompt's grant written
//   trust marks               trust_overview (the file read) / trust_record of one more mark
//
// A load that happens at start-up is timed from the driver's start to its reply and the same
// for an empty data folder is taken off. Wall milliseconds, median of three drivers.
//   build/bench/store_growth_bench [largest, default 100000] [path/to/torvane-cmd]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "util/json.h"
#include "util/json_append.h"
#include "util/json_write.h"

// Starts the driver program as a child process, feeds it JSON requests one per line, and times the
// replies as the stored data grows. For each store and size, main makes three runs in fresh
// scratch folders and prints the medians. A run either writes the store's file itself or has a
// driver save it, lets peer_ms time Python on that same file, and times requests sent through
// Driver. Drivers in one run share nothing but the files under the scratch folder, so where one
// saves and another loads, the first is destroyed before the second starts. A driver that cannot
// start or that answers with an error ends the whole benchmark.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using torvane::json::append_json_string;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The result carries its own quotation marks, so the format strings that take it leave the
// placeholder bare, as in "root":{}.
std::string json_text(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

// One driver process over a data folder and a home folder of the run's own.
class Driver {
 public:
  // started_ is set before the pipes and the environment are made, so since_start() covers the
  // spawn and the child's own start-up as well as the requests.
  Driver(const std::string& program, const fs::path& appdata, const fs::path& home) : started_(Clock::now()) {
    int to_child[2];
    int from_child[2];
    // Close-on-exec keeps the child from inheriting the pipes' original descriptors; the copies
    // that dup2 puts on 0 and 1 do not carry the flag. Were the child to hold the write end of its
    // own input, closing in_ would never give it an end of file and the destructor would wait
    // forever.
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) std::exit(1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      // The inherited values are dropped, not just followed by new ones, because a lookup in an
      // environment with duplicate names may find the first.
      if (entry.starts_with("APPDATA=") || entry.starts_with("HOME=") || entry.starts_with("TORVANE_NO_KEYRING=")) continue;
      env_text.emplace_back(entry);
    }
    env_text.push_back("APPDATA=" + appdata.string());
    env_text.push_back("HOME=" + home.string());
    env_text.push_back("TORVANE_NO_KEYRING=1");
    std::vector<char*> env;
    // The pointers are taken only once env_text is complete: a later push_back could reallocate
    // the vector and leave them dangling. The list must end in a null pointer.
    for (auto& entry : env_text) env.push_back(entry.data());
    env.push_back(nullptr);
    // argv wants writable characters, hence a copy of the const program name.
    std::string name = program;
    char* argv[] = {name.data(), nullptr};
    // posix_spawn returns an error number rather than -1, so anything but 0 is a failure. It takes
    // the path as given, without searching PATH.
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, env.data()) != 0) {
      std::fprintf(stderr, "cannot start %s\n", program.c_str());
      std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    // The parent keeps one end of each pipe. With its copy of the child's output end closed, reads
    // from out_ reach end of file once the driver has gone.
    in_ = to_child[1];
    out_ = ::fdopen(from_child[0], "r");
  }
  // A driver owns a process, a descriptor and a stream; a copy would close and wait for them a
  // second time.
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;
  // The order matters: closing the input tells the driver that no more requests come, reading its
  // output to the end keeps it from blocking on a full pipe, and only then is it waited for. When
  // the destructor returns, the process is gone and its files can be read by the next step.
  ~Driver() {
    if (in_ >= 0) ::close(in_);
    char* line = nullptr;
    std::size_t size = 0;
    while (::getline(&line, &size, out_) > 0) {
    }
    std::free(line);
    std::fclose(out_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  double since_start() const { return ms_since(started_); }

  // Sends one line and reads lines up to the reply; the reply, and the milliseconds it took.
  std::pair<std::string, double> call(const std::string& line) {
    // The time includes sending the request and reading the whole reply line, so for large stores
    // the transfer through the pipes is part of the figure.
    const auto start = Clock::now();
    send(line);
    std::string reply = reply_line();
    return {std::move(reply), ms_since(start)};
  }
  void send(const std::string& line) {
    const std::string text = line + "\n";
    std::size_t done = 0;
    // A request can be megabytes long, far more than a pipe holds, so write may take only part of
    // it and the loop goes on from there. As main ignores SIGPIPE, a driver that has died shows up
    // here as a failed write instead of a signal that kills the benchmark.
    while (done < text.size()) {
      const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
      if (n <= 0) std::exit(1);
      done += static_cast<std::size_t>(n);
    }
  }
  std::string reply_line() {
    char* line = nullptr;
    std::size_t size = 0;
    std::string reply;
    while (true) {
      const ssize_t n = ::getline(&line, &size, out_);
      if (n <= 0) {
        std::fprintf(stderr, "the driver ended without a reply\n");
        std::exit(1);
      }
      reply.assign(line, static_cast<std::size_t>(n));
      // Lines that start with neither prefix are skipped, so other output from the driver does not
      // end the wait. The test looks at the first bytes only, so a reply must have "ok" or "error"
      // as its first key, with no space before it.
      if (reply.starts_with("{\"ok\"") || reply.starts_with("{\"error\"")) break;
    }
    std::free(line);
    if (reply.starts_with("{\"error\"")) {
      // The format has no line feed of its own because getline leaves the one from the reply in
      // place.
      std::fprintf(stderr, "failed: %s", reply.c_str());
      std::exit(1);
    }
    return reply;
  }

 private:
  Clock::time_point started_;
  pid_t pid_ = -1;
  int in_ = -1;
  FILE* out_ = nullptr;
};

// The peer's time for the file: json.load, json.dump and fsync, timed inside Python.
double peer_ms(const fs::path& file) {
  // The script stands in single quotes for the shell and goes through fmt, so it may contain no
  // single quote, and a literal brace would have to be doubled. The clock starts inside the
  // script, which leaves the interpreter's start-up out.
  const std::string command = fmt::format(
      "python3 -c 'import json,os,sys,time\n"
      "t=time.perf_counter()\n"
      "v=json.load(open(sys.argv[1]))\n"
      "f=open(sys.argv[1]+\".peer\",\"w\")\n"
      "json.dump(v,f)\n"
      "f.flush(); os.fsync(f.fileno()); f.close()\n"
      "print((time.perf_counter()-t)*1000)' {}",
      file.string());
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  // The peer's copy is removed so that a driver started afterwards finds only the store's own
  // file.
  fs::remove(file.string() + ".peer");
  // Output that is not a number gives 0, which main raises to 0.01 before it divides.
  return std::atof(out.c_str());
}

void write_text(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before a driver or the peer opens it.
  std::ofstream(file, std::ios::binary) << text;
}

// All three are wall milliseconds; in main the same type also holds the medians.
struct Times {
  double load = 0;
  double save = 0;
  double peer = 0;
};

struct Store {
  std::string name;
  std::string file;  // in the data folder
  // One run at `n` entries in a fresh scratch folder; the times of its load and save.
  std::function<Times(const std::string& program, const fs::path& scratch, std::size_t n)> run;
};

// Must stay in step with the APPDATA value each run gives its Driver, scratch / "appdata"; the
// program's own folder lies below that.
fs::path data_of(const fs::path& scratch) { return scratch / "appdata" / "torvane"; }

// The driver's start to the reply of `line`, for an empty data folder: taken off start-up loads.
double start_up_ms(const std::string& program, const fs::path& scratch, const std::string& line) {
  // A subfolder with its own appdata and home, so this driver sees none of the entries the run has
  // stored.
  const fs::path empty = scratch / "empty";
  fs::create_directories(empty / "home");
  Driver driver(program, empty / "appdata", empty / "home");
  driver.call(line);
  return driver.since_start();
}

// Two tabs give "ws000000":"tab0","ws000001":"tab1": the comma is written before each member but
// the first, so a count of 0 leaves an empty object or list. The opening and closing texts do not
// go through fmt and have single braces, while the folder entries do and double theirs.
std::string categories_text(std::size_t folders, std::size_t tabs, const fs::path& roots) {
  std::string out = R"({"categories":[{"id":"c1","name":"Work","color":"#336699"}],"active_id":"c1","active_tabs":{)";
  for (std::size_t i = 0; i < tabs; ++i) out += fmt::format("{}\"ws{:06}\":\"tab{}\"", i ? "," : "", i, i);
  out += R"(},"folders":[)";
  for (std::size_t i = 0; i < folders; ++i) {
    out += fmt::format(R"({}{{"id":"f{}","category_id":"c1","group":"g","root":{},"show_noise":false,"show_dot":false}})",
                       i ? "," : "", i, json_text((roots / fmt::format("folder{}", i)).string()));
  }
  out += R"(],"ui":null})";
  return out;
}

Times categories_run(const std::string& program, const fs::path& scratch, std::size_t folders, std::size_t tabs) {
  const fs::path roots = scratch / "roots";
  fs::create_directories(roots);
  const std::string text = categories_text(folders, tabs, roots);
  write_text(data_of(scratch) / "categories.json", text);
  Times times;
  times.peer = peer_ms(data_of(scratch) / "categories.json");
  Driver driver(program, scratch / "appdata", scratch / "home");
  // The first request absorbs the start-up, so the load timed next does not include it.
  driver.call(R"({"cmd":"about_info","args":{}})");
  times.load = driver.call(R"({"cmd":"load_categories","args":{}})").second;
  // Sends back the very text the file was filled with, so the save handles the same number of
  // entries as the load. The two closing braces end "args" and the request.
  times.save = driver.call(R"({"cmd":"save_categories","args":{"data":)" + text + "}}").second;
  return times;
}

Times ssh_run(const std::string& program, const fs::path& scratch, std::size_t n) {
  std::string list = "[";
  for (std::size_t i = 0; i < n; ++i) {
    list += fmt::format(
        R"({}{{"name":"host{}","host":"h{}.example.com","user":"deploy","port":22,"auth_type":"password",)"
        R"("identity_file":"","cert_file":"","gcloud_project":"","gcloud_zone":"","gcloud_instance":"",)"
        R"("aws_instance_id":"","aws_region":"","aws_profile":"","ssh_flags":"","password":"pw{}"}})",
        i ? "," : "", i, i, i);
  }
  list += "]";
  Times times;
  {
    // The inner scope ends this driver before the peer reads the file it wrote and before a second
    // driver loads it.
    Driver driver(program, scratch / "appdata", scratch / "home");
    driver.call(R"({"cmd":"about_info","args":{}})");
    times.save = driver.call(R"({"cmd":"save_ssh_profiles","args":{"profiles":)" + list + "}}").second;
  }
  times.peer = peer_ms(data_of(scratch) / "ssh_profiles.json");
  // The same request goes to the full and to the empty data folder, so its own cost is in both
  // times.
  const std::string line = R"({"cmd":"get_ssh_profiles","args":{}})";
  Driver driver(program, scratch / "appdata", scratch / "home");
  driver.call(line);
  times.load = driver.since_start() - start_up_ms(program, scratch, line);
  return times;
}

Times settings_run(const std::string& program, const fs::path& scratch, std::size_t n) {
  Times times;
  const std::string line = R"({"cmd":"get_settings","args":{}})";
  {
    Driver driver(program, scratch / "appdata", scratch / "home");
    // The driver's own settings serve as the base and only the snippets are replaced, so the other
    // fields go back as the driver gave them. This request also gets the start-up out of the way
    // before the save is timed.
    auto reply = torvane::json::read_value(driver.call(line).first);
    if (!reply) std::exit(1);
    torvane::json::Value settings = (*reply)["ok"];
    torvane::json::Value snippets = torvane::json::Value::array();
    for (std::size_t i = 0; i < n; ++i) {
      snippets.push_back({{"trigger", fmt::format(";s{}", i)}, {"expansion", fmt::format("expansion number {}", i)}});
    }
    settings["snippets"] = std::move(snippets);
    const std::string save = R"({"cmd":"save_settings","args":{"settings":)" + torvane::json::write_compact(settings) + "}}";
    times.save = driver.call(save).second;
  }
  times.peer = peer_ms(data_of(scratch) / "settings.json");
  Driver driver(program, scratch / "appdata", scratch / "home");
  driver.call(line);
  times.load = driver.since_start() - start_up_ms(program, scratch, line);
  return times;
}

Times session_run(const std::string& program, const fs::path& scratch, std::size_t n) {
  std::string list = "[";
  for (std::size_t i = 0; i < n; ++i) {
    list += fmt::format(R"({}{{"id":"tab{}","title":"Note {}","file_path":"","group":"g","color":null,)"
                        R"("category_id":"c1","type":null,"shell_profile":null}})",
                        i ? "," : "", i, i);
  }
  list += "]";
  Times times;
  {
    Driver driver(program, scratch / "appdata", scratch / "home");
    driver.call(R"({"cmd":"about_info","args":{}})");
    times.save = driver.call(R"({"cmd":"save_session_index","args":{"index":)" + list + "}}").second;
  }
  times.peer = peer_ms(data_of(scratch) / "session_index.json");
  // A new process has not seen the index that was just saved, so its load has to start from the
  // stored data.
  Driver driver(program, scratch / "appdata", scratch / "home");
  driver.call(R"({"cmd":"about_info","args":{}})");
  times.load = driver.call(R"({"cmd":"load_session_index","args":{}})").second;
  return times;
}

Times grants_run(const std::string& program, const fs::path& scratch, std::size_t n) {
  const fs::path home = scratch / "home";
  const fs::path hidden = home / ".config";
  // granted.md and asked.md are real files, as read_file is going to read them. The numbered names
  // exist only as entries in the list.
  fs::create_directories(hidden);
  write_text(hidden / "granted.md", "granted\n");
  write_text(hidden / "asked.md", "asked\n");
  std::string text = R"({"read":[)";
  // In order, as the program writes its lists.
  for (std::size_t i = 0; i < n; ++i) text += fmt::format("{}{}", i ? "," : "", json_text((hidden / fmt::format("f{:06}.md", i)).string()));
  // "granted.md" sorts after every "f" name, so putting it last keeps the list in order. The
  // leading comma relies on at least one numbered entry, which holds because sizes start at 1000.
  text += fmt::format(R"(,{}],"write":[],"folders":[]}})", json_text((hidden / "granted.md").string()));
  write_text(data_of(scratch) / "path_grants.json", text);
  Times times;
  times.peer = peer_ms(data_of(scratch) / "path_grants.json");
  Driver driver(program, scratch / "appdata", home);
  driver.call(R"({"cmd":"about_info","args":{}})");
  times.load = driver.call(R"({"cmd":"read_file","args":{"path":)" + json_text((hidden / "granted.md").string()) + "}}").second;
  // The answer is sent ahead of the request that prompts for it, and with send() because no reply
  // to it is awaited. asked.md is not in the list, so reading it needs a new grant, and the time
  // of that call covers the grant as well as the read.
  driver.send(R"({"dialog":"Allow"})");
  times.save = driver.call(R"({"cmd":"read_file","args":{"path":)" + json_text((hidden / "asked.md").string()) + "}}").second;
  return times;
}

Times trust_run(const std::string& program, const fs::path& scratch, std::size_t n) {
  std::string text = R"({"install_key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","trusted_digests":[)";
  // Each number becomes 64 hexadecimal digits, so 10 is 63 zeros and an "a"; the entries are all
  // different and in ascending order.
  for (std::size_t i = 0; i < n; ++i) text += fmt::format("{}\"{:064x}\"", i ? "," : "", i);
  text += R"(],"trusted_certs":[]})";
  write_text(data_of(scratch) / "trust.json", text);
  Times times;
  times.peer = peer_ms(data_of(scratch) / "trust.json");
  Driver driver(program, scratch / "appdata", scratch / "home");
  driver.call(R"({"cmd":"about_info","args":{}})");
  times.load = driver.call(R"({"cmd":"trust_overview","args":{}})").second;
  // In a raw string \n stays as two characters, a JSON escape, so the request remains a single
  // line as the driver's input requires.
  times.save =
      driver.call(R"({"cmd":"trust_record","args":{"content":"```bash {run}\necho one more\n```\n"}})").second;
  return times;
}

// Takes its own copy to sort, so the caller's order is kept. For 9, 4, 6 the sorted middle is 6;
// an even count would give the upper of the two middle values, and an empty list is not allowed.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // A smaller number, or text that is not a number and so parses as 0, becomes 1000, which
  // guarantees one row per store.
  const std::size_t largest = argc > 1 ? std::max<std::size_t>(1000, std::strtoull(argv[1], nullptr, 10)) : 100'000;
  std::string program = argc > 2 ? argv[2] : "";
  if (program.empty()) {
    // Beside this program's folder (build/bench/), as the build lays them out.
    program = (fs::canonical("/proc/self/exe").parent_path().parent_path() / "torvane-cmd").string();
  }
  if (!fs::exists(program)) {
    std::fprintf(stderr, "no driver at %s\n", program.c_str());
    return 1;
  }
  ::signal(SIGPIPE, SIG_IGN);
  // The two categories entries share one function and pass 0 for the other count, so each part of
  // the file grows alone.
  const std::vector<Store> stores = {
      {"categories, folders", "categories.json",
       [](const std::string& p, const fs::path& s, std::size_t n) { return categories_run(p, s, n, 0); }},
      {"categories, active_tabs", "categories.json",
       [](const std::string& p, const fs::path& s, std::size_t n) { return categories_run(p, s, 0, n); }},
      {"ssh profiles", "ssh_profiles.json", ssh_run},
      {"settings' snippets", "settings.json", settings_run},
      {"session index", "session_index.json", session_run},
      {"path grants", "path_grants.json", grants_run},
      {"trust marks", "trust.json", trust_run},
  };
  // The process id in the name keeps two benchmarks running at once out of each other's files.
  const fs::path root = fs::temp_directory_path() / fmt::format("store-growth-{}", ::getpid());
  fmt::print("{:<24} {:>7} {:>10} {:>10} {:>10} {:>7} {:>7} {:>7} {:>7}\n", "store", "entries", "load ms", "save ms",
             "peer ms", "load/10x", "save/10x", "load/peer", "save/peer");
  for (const Store& store : stores) {
    // Starts empty for each store, so growth is never worked out across two stores.
    std::optional<Times> previous;
    // Only sizes of 1000 times a power of ten are run: a largest of 50000 gives rows for 1000 and
    // 10000.
    for (std::size_t n = 1000; n <= largest; n *= 10) {
      std::vector<double> loads, saves, peers;
      for (int run = 0; run < 3; ++run) {
        const fs::path scratch = root / fmt::format("run{}", run);
        fs::remove_all(scratch);
        fs::create_directories(scratch / "home");
        const Times t = store.run(program, scratch, n);
        loads.push_back(t.load);
        saves.push_back(t.save);
        peers.push_back(t.peer);
        fs::remove_all(scratch);
      }
      // Each median is taken by itself, so the three values of a row may come from different runs.
      const Times t{median(loads), median(saves), median(peers)};
      // 12 ms after 1.5 ms prints 8.0, and the first row prints "-". The floor of 0.01 keeps a
      // time of zero, or one that fell below it when the start-up was taken off, from being a
      // divisor.
      auto growth = [&](double now, double before) {
        return previous ? fmt::format("{:.1f}", now / std::max(before, 0.01)) : std::string("-");
      };
      fmt::print("{:<24} {:>7} {:>10.1f} {:>10.1f} {:>10.1f} {:>8} {:>8} {:>8.2f} {:>8.2f}\n", store.name, n, t.load,
                 t.save, t.peer, growth(t.load, previous ? previous->load : 0), growth(t.save, previous ? previous->save : 0),
                 t.load / std::max(t.peer, 0.01), t.save / std::max(t.peer, 0.01));
      // Shows each row as soon as it is measured, even when the output goes to a pipe or a file.
      std::fflush(stdout);
      previous = t;
    }
  }
  fs::remove_all(root);
  return 0;
}
