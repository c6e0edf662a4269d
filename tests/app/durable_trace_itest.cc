// The durable-changes table once more, through the real driver under strace: what the kernel was
// asked to do, not what the program's own steps say of themselves. Every change of a folder's
// entries below the scratch folder (a create, link, rename, removal, new folder) must be followed
// by an fsync of that folder before the command's reply is written, so a raw call anywhere in
// the program, which the I/O seam never hears of, fails here.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "app/durable_cases.h"
#include "support/command_output.h"
#include "support/driver.h"
#include "support/temp_dir.h"
#include "util/json_write.h"

namespace torvane::testing {
namespace {

namespace fs = std::filesystem;

// The folder a name given to an *at call lies in: `dir` is the path strace showed for the
// descriptor (-y), or the working folder for AT_FDCWD.
std::string folder_of(const std::string& dir, const std::string& name) {
  const fs::path full = name.starts_with("/") ? fs::path(name) : fs::path(dir) / name;
  return full.lexically_normal().parent_path().string();
}

struct Traced {
  std::vector<std::string> unsynced;  // "label: folder" for each change left without a sync
  std::size_t changes = 0;
};

// Reads strace's lines (-f -y, every thread's calls) in order. A reply to the driver's standard
// output ends a command: the folders it changed must have been synced by then, unless removed.
Traced check_trace(const std::string& trace, const std::string& scratch, const std::string& out_path,
                   const std::vector<std::string>& labels) {
  Traced result;
  // A call split by another thread's ("<unfinished ...>" and "<... NAME resumed>") is joined.
  std::map<std::string, std::string> pending_calls;
  std::set<std::string> changed;
  std::size_t reply = 0;
  const std::regex line_form(R"(^(\d+)\s+(.*)$)");
  const std::regex call_form(R"(^([a-z0-9_]+)\((.*)\)\s+=\s+(-?\d+).*$)");
  const std::regex fd_path(R"(^(?:-?\d+|AT_FDCWD)<([^>]*)>$)");
  std::istringstream lines(trace);
  std::string raw;
  while (std::getline(lines, raw)) {
    std::smatch m;
    if (!std::regex_match(raw, m, line_form)) continue;
    const std::string pid = m[1];
    std::string text = m[2];
    if (const auto at = text.find(" <unfinished ...>"); at != std::string::npos) {
      pending_calls[pid] = text.substr(0, at);
      continue;
    }
    if (text.starts_with("<... ")) {
      const auto at = text.find(" resumed>");
      if (at == std::string::npos || !pending_calls.contains(pid)) continue;
      text = pending_calls[pid] + text.substr(at + 9);
      pending_calls.erase(pid);
    }
    std::smatch call;
    if (!std::regex_match(text, call, call_form) || std::stoll(call[3]) < 0) continue;
    const std::string name = call[1];
    // The arguments, split at the top-level commas (paths here hold none).
    std::vector<std::string> args;
    {
      std::string arg;
      int depth = 0;
      bool quoted = false;
      for (char c : std::string(call[2])) {
        if (c == '"') quoted = !quoted;
        if (!quoted && (c == '[' || c == '{' || c == '<')) ++depth;
        if (!quoted && (c == ']' || c == '}' || c == '>')) --depth;
        if (!quoted && depth == 0 && c == ',') {
          args.push_back(arg);
          arg.clear();
          continue;
        }
        if (!(arg.empty() && c == ' ')) arg += c;
      }
      args.push_back(arg);
    }
    auto dir_of = [&](std::size_t i) {
      std::smatch p;
      return i < args.size() && std::regex_match(args[i], p, fd_path) ? std::string(p[1]) : std::string();
    };
    auto text_of = [&](std::size_t i) {
      return i < args.size() && args[i].size() >= 2 && args[i].front() == '"' ? args[i].substr(1, args[i].size() - 2)
                                                                               : std::string();
    };
    std::vector<std::string> folders;
    std::vector<std::string> removed;
    if (name == "unlinkat" || name == "mkdirat") {
      folders.push_back(folder_of(dir_of(0), text_of(1)));
      if (name == "unlinkat" && args.size() > 2 && args[2].find("AT_REMOVEDIR") != std::string::npos) {
        removed.push_back((fs::path(dir_of(0)) / text_of(1)).lexically_normal().string());
      }
    } else if (name == "renameat" || name == "renameat2") {
      folders.push_back(folder_of(dir_of(0), text_of(1)));
      folders.push_back(folder_of(dir_of(2), text_of(3)));
      removed.push_back((fs::path(dir_of(0)) / text_of(1)).lexically_normal().string());
    } else if (name == "linkat") {
      folders.push_back(folder_of(dir_of(2), text_of(3)));
    } else if (name == "symlinkat") {
      folders.push_back(folder_of(dir_of(1), text_of(2)));
    } else if (name == "unlink" || name == "rmdir" || name == "mkdir" || name == "creat") {
      folders.push_back(folder_of("/", text_of(0)));
      if (name == "rmdir") removed.push_back(fs::path(text_of(0)).lexically_normal().string());
    } else if (name == "rename" || name == "link" || name == "symlink") {
      if (name == "rename") folders.push_back(folder_of("/", text_of(0)));
      folders.push_back(folder_of("/", text_of(1)));
    } else if (name == "openat" && args.size() > 2 && args[2].find("O_CREAT") != std::string::npos &&
               args[2].find("O_EXCL") != std::string::npos) {
      folders.push_back(folder_of(dir_of(0), text_of(1)));
    } else if (name == "fsync" || name == "fdatasync") {
      changed.erase(dir_of(0));
    } else if ((name == "write" || name == "writev") && dir_of(0) == out_path &&
               (args[1].find(R"({\"ok\")") != std::string::npos || args[1].find(R"({\"error\")") != std::string::npos)) {
      // A reply: what its command changed is on the disk by now, or gone with its folder.
      for (const std::string& folder : changed) {
        result.unsynced.push_back((reply < labels.size() ? labels[reply] : "?") + std::string(": ") + folder);
      }
      changed.clear();
      ++reply;
    }
    for (const std::string& folder : folders) {
      if (!folder.starts_with(scratch)) continue;
      ++result.changes;
      changed.insert(folder);
    }
    // A folder that is itself removed or moved away takes its changes with it: its parent's sync
    // covers that.
    for (const std::string& gone : removed) {
      for (auto it = changed.begin(); it != changed.end();) {
        it = (*it == gone || it->starts_with(gone + "/")) ? changed.erase(it) : std::next(it);
      }
    }
  }
  for (const std::string& folder : changed) result.unsynced.push_back("after the last reply: " + folder);
  return result;
}

TEST(DurableTrace, EveryEntryChangeTheKernelSeesIsSyncedBeforeTheReply) {
  if (!command_output("strace -qq -o /dev/null true 2>/dev/null")) {
    GTEST_SKIP() << "strace is not installed or may not trace here (ptrace refused)";
  }
  TempDir scratch_dir;
  const fs::path scratch = fs::canonical(scratch_dir.path());
  const fs::path home = scratch / "home";
  const fs::path root = home / "linked";
  const fs::path docs = home / "docs";
  const fs::path outside = scratch / "outside";
  const fs::path xdg = scratch / "xdg";
  for (const fs::path& folder : {root, docs, outside, xdg / "Trash" / "files", xdg / "Trash" / "info"}) {
    fs::create_directories(folder);
  }
  lay_out_durable_cases(root, docs, [](const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    write_file(path, bytes);
  });

  std::vector<std::string> input;
  std::vector<std::string> labels;
  for (const DurableCase& c : durable_cases(docs, outside)) {
    if (c.dialog != nullptr) input.push_back(std::string(R"({"dialog":")") + c.dialog + R"("})");
    std::string line = R"({"cmd":")" + std::string(c.command) + R"(","args":)";
    line += json::write_compact(c.args(root));
    input.push_back(line + "}");
    labels.emplace_back(c.label);
  }
  const fs::path trace = scratch / "trace";
  const fs::path out = scratch / "driver.out";
  const auto run = run_driver(
      input,
      {{"HOME", home.string()}, {"APPDATA", (scratch / "appdata").string()}, {"XDG_DATA_HOME", xdg.string()},
       {"TORVANE_NO_KEYRING", "1"}},
      {},
      {"strace", "-f", "-qq", "-y", "-s", "256", "-o", trace.string(), "-e",
       "trace=openat,creat,unlinkat,unlink,renameat,renameat2,rename,linkat,link,mkdirat,mkdir,rmdir,symlinkat,symlink,"
       "fsync,fdatasync,write,writev",
       "sh", "-c", "exec \"$0\" > " + shell_quote(out.string())});
  const std::string replies = read_file(out);
  std::size_t ok = 0;
  for (std::size_t at = replies.find("{\"ok\""); at != std::string::npos; at = replies.find("{\"ok\"", at + 1)) ++ok;
  ASSERT_EQ(ok, labels.size()) << replies << run.errors;

  const Traced traced = check_trace(read_file(trace), scratch.string(), out.string(), labels);
  EXPECT_GT(traced.changes, labels.size()) << "the trace shows no changes: is strace reading the driver?";
  EXPECT_EQ(traced.unsynced, std::vector<std::string>{});
}

}  // namespace
}  // namespace torvane::testing
