// The driver killed (SIGKILL) in the middle of bursts of tab, settings and trust saves, round
// after round. After each kill every data file still parses, and each holds either the version
// it had before the round or one written in it (a save that was answered is never lost).
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/instance/single_instance.h"
#include "support/driver.h"
#include "util/json.h"

namespace torvane {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

std::string command(const std::string& name, json::Value args) {
  return json::Value{{"cmd", name}, {"args", std::move(args)}}.dump();
}

std::string document(int n) { return "# d\n\n```sh {run=inline}\necho " + std::to_string(n) + "\n```\n"; }

// What a burst line saves, and to which file.
struct Save {
  enum class Kind { Tab, Settings, Trust } kind;
  std::string key;    // the tab id
  std::string value;  // the tab's content, the settings' sign_reason, the trusted document
};

class CrashLoop : public ::testing::Test {
 protected:
  fs::path data() const { return root_.path() / "torvane"; }

  // Replies of a driver run to completion, one per line.
  std::vector<json::Value> ask(const std::vector<std::string>& lines) {
    auto run = testing::run_driver(lines, {{"APPDATA", root_.path().string()}, {"TORVANE_NO_KEYRING", "1"}});
    EXPECT_EQ(run.exit_code, 0);
    std::vector<json::Value> replies;
    for (const auto& line : run.lines) {
      if (line.empty()) continue;
      auto reply = json::read_value(line);
      EXPECT_TRUE(reply) << line;
      if (reply) replies.push_back(std::move(*reply));
    }
    EXPECT_EQ(replies.size(), lines.size());
    return replies;
  }

  // Every data file, the hidden temporary files of interrupted writes and the single-instance
  // guard's empty lock file aside, is whole JSON.
  void expect_every_file_parses() {
    for (const auto& entry : fs::recursive_directory_iterator(data())) {
      if (!entry.is_regular_file()) continue;
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".") && name.find(".tmp-") != std::string::npos) continue;
      // The single-instance guard's lock file holds no data, only its lock.
      if (name == SingleInstance::kLockFileName) continue;
      auto parsed = json::read_value(read_file(entry.path()));
      EXPECT_TRUE(parsed) << entry.path() << " is torn: " << read_file(entry.path());
    }
  }

  TempDir root_;
};

TEST_F(CrashLoop, KilledDuringSaveBurstsLeavesWholeOldOrNewFiles) {
  constexpr int kRounds = 40;
  constexpr int kBurst = 36;
  const std::vector<std::string> tabs = {"alpha", "beta", "gamma"};

  json::Value settings = ask({command("get_settings", json::Value::object())}).at(0)["ok"];
  ASSERT_TRUE(settings.is_object());
  std::map<std::string, std::string> tab_content;  // what each tab held after the last check
  std::string reason;                              // the settings' sign_reason likewise
  std::set<int> trusted;                           // documents known to be trusted
  int sequence = 0;

  for (int round = 0; round < kRounds; ++round) {
    std::vector<Save> saves;
    std::vector<std::string> lines;
    for (int i = 0; i < kBurst; ++i) {
      const int n = ++sequence;
      const std::string text = "round " + std::to_string(round) + " save " + std::to_string(n);
      switch (i % 3) {
        case 0: {
          const std::string& id = tabs[static_cast<std::size_t>(n) % tabs.size()];
          saves.push_back({Save::Kind::Tab, id, text});
          lines.push_back(command("save_tab", {{"id", id},
                                               {"tab", {{"title", id}, {"content", text}, {"file_path", ""}, {"is_dirty", true}}}}));
          break;
        }
        case 1:
          settings["sign_reason"] = text;
          saves.push_back({Save::Kind::Settings, "", text});
          lines.push_back(command("save_settings", {{"settings", settings}}));
          break;
        default:
          saves.push_back({Save::Kind::Trust, "", std::to_string(n)});
          lines.push_back(command("trust_record", {{"content", document(n)}}));
          break;
      }
    }

    // The kill comes after a different number of answers each round, while later saves run.
    const int answers_before_kill = 1 + (round * 7) % (kBurst - 2);
    std::vector<bool> answered(saves.size(), false);
    {
      testing::DriverSession driver({{"APPDATA", root_.path().string()}, {"TORVANE_NO_KEYRING", "1"}});
      std::string burst = lines.front();  // the whole burst at once
      for (std::size_t i = 1; i < lines.size(); ++i) burst += "\n" + lines[i];
      driver.send(burst);
      // Replies come in order for each command; the k-th reply answers the k-th line.
      for (int k = 0; k < answers_before_kill; ++k) {
        auto line = driver.next_line();
        ASSERT_TRUE(line) << "the driver stopped answering in round " << round;
        ASSERT_EQ(*line, R"({"ok":null})") << lines[static_cast<std::size_t>(k)];
        answered[static_cast<std::size_t>(k)] = true;
      }
      ::usleep(static_cast<useconds_t>(round % 5) * 300);
      driver.kill();
    }

    expect_every_file_parses();

    // What each file may hold now: its version from before the round, or any written in it;
    // once a save of it was answered, only the versions written in it.
    std::map<std::string, std::set<std::string>> tab_allowed;
    std::map<std::string, bool> tab_answered;
    std::set<std::string> reasons_sent;
    bool reason_answered = false;
    std::vector<int> must_trust, may_trust;
    for (std::size_t i = 0; i < saves.size(); ++i) {
      const Save& save = saves[i];
      if (save.kind == Save::Kind::Tab) {
        tab_allowed[save.key].insert(save.value);
        tab_answered[save.key] = tab_answered[save.key] || answered[i];
      } else if (save.kind == Save::Kind::Settings) {
        reasons_sent.insert(save.value);
        reason_answered = reason_answered || answered[i];
      } else {
        (answered[i] ? must_trust : may_trust).push_back(std::stoi(save.value));
      }
    }

    std::vector<std::string> checks;
    for (const auto& id : tabs) checks.push_back(command("load_tab", {{"id", id}}));
    checks.push_back(command("get_settings", json::Value::object()));
    std::vector<int> asked(must_trust);
    asked.insert(asked.end(), may_trust.begin(), may_trust.end());
    asked.insert(asked.end(), trusted.begin(), trusted.end());
    for (int n : asked) checks.push_back(command("trust_check", {{"content", document(n)}}));
    auto replies = ask(checks);
    ASSERT_EQ(replies.size(), checks.size());

    for (std::size_t t = 0; t < tabs.size(); ++t) {
      const std::string& id = tabs[t];
      const json::Value& tab = replies[t]["ok"];
      std::optional<std::string> now;
      if (tab.is_object()) now = tab["content"].get<std::string>();
      const bool was_written = tab_answered[id];
      const bool is_new = now && tab_allowed[id].contains(*now);
      const bool is_old = tab_content.contains(id) ? now == tab_content[id] : !now;
      EXPECT_TRUE(is_new || (!was_written && is_old))
          << "round " << round << ": tab " << id << " holds " << now.value_or("(nothing)");
      if (now) tab_content[id] = *now;
    }
    const std::string now_reason = replies[tabs.size()]["ok"]["sign_reason"].get<std::string>();
    EXPECT_TRUE(reasons_sent.contains(now_reason) || (!reason_answered && now_reason == reason))
        << "round " << round << ": sign_reason " << now_reason;
    reason = now_reason;
    for (std::size_t i = 0; i < asked.size(); ++i) {
      const int n = asked[i];
      const bool is_trusted = replies[tabs.size() + 1 + i]["ok"]["state"] == "trusted";
      const bool required = i < must_trust.size() || trusted.contains(n);
      if (required) {
        EXPECT_TRUE(is_trusted) << "round " << round << ": trusted document " << n << " was lost";
      }
      if (is_trusted) trusted.insert(n);
    }
  }
  EXPECT_FALSE(trusted.empty());
  EXPECT_FALSE(tab_content.empty());
  // The checking runs started after each kill cleared what the killed writers left behind.
  for (const auto& entry : fs::recursive_directory_iterator(data())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace torvane
