/*
 * Tests when a path needs the user's leave, what a stored grant covers, how the prompt is worded
 * and its answer read, and then the gate as a whole. The first tests call the rules and the file
 * format directly. The Gate tests send requests through a PathGate, which resolves the path,
 * consults its grants, asks through a recording shell and saves an allowance to path_grants.json.
 * A dialog with no queued answer counts as closed, so a prompt that was not expected shows up as a
 * refusal or in the dialog count. A gate reads the file at its first use, so a test must write it
 * before that.
 */
#include "lib/access/path_grants.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <latch>
#include <thread>

#include "lib/access/checked_path_fixture.h"
#include "lib/access/gate_fixture.h"
#include "platform/shell/recording_shell.h"

namespace torvane {
// GoogleTest finds this by argument-dependent lookup, which searches the namespace of Grants but
// not an unnamed one inside it. It therefore has to stand before the unnamed namespace opens, or
// failures would no longer print grants as their JSON text.
void PrintTo(const Grants& grants, std::ostream* out) {
  *out << serialize_grants(grants).value_or("(not UTF-8)");
}

namespace {

namespace fs = std::filesystem;
using testing::GateFixture;

using testing::read_file;
using testing::write_file;

class Grant : public GateFixture {};

// The rows pin four rules. Below home, a dot-name at any depth or a first name of AppData needs a
// grant for either kind of access, and other paths need none. Outside home, reading is free and
// writing needs a grant. The data folder needs one even to be read. Names are compared whole, so
// AppDataX is an ordinary folder.
TEST_F(Grant, PathNeedsGrantTable) {
  struct Case {
    fs::path path;
    AccessKind kind;
    bool needs;
  };
  const Case cases[] = {
      {home() / "Documents" / "a.md", AccessKind::Read, false},
      {home() / "Documents" / "a.md", AccessKind::Write, false},
      {home(), AccessKind::Write, false},
      {home() / ".ssh" / "id_ed25519", AccessKind::Read, true},
      {home() / "work" / ".git" / "config", AccessKind::Read, true},
      {home() / "work" / ".env", AccessKind::Write, true},
      {home() / "AppData" / "x", AccessKind::Read, true},
      {home() / "AppDataX" / "x", AccessKind::Read, false},
      {home() / "work" / "AppData", AccessKind::Read, false},  // only the first name counts
      {outside() / "a.md", AccessKind::Read, false},
      {outside() / "a.md", AccessKind::Write, true},
      {outside() / ".env", AccessKind::Read, false},  // dot names matter only below home
      {data(), AccessKind::Read, true},
      {data() / "session_index.json", AccessKind::Read, true},
  };
  const GatePlaces places{{NormalPath(p(home()))}, NormalPath(p(data()))};
  for (const auto& c : cases) {
    EXPECT_EQ(path_needs_grant(NormalPath(p(c.path)), c.kind, places), c.needs)
        << c.path << (c.kind == AccessKind::Write ? " write" : " read");
  }
  // Without a home folder only the data folder and the write rules remain.
  const GatePlaces homeless{{}, NormalPath(p(data()))};
  // With no home known, .ssh is just a folder outside home, so reading it is free, while a.md
  // loses the free write that lying below home gave it.
  EXPECT_FALSE(path_needs_grant(NormalPath(p(home() / ".ssh" / "id")), AccessKind::Read, homeless));
  EXPECT_TRUE(path_needs_grant(NormalPath(p(home() / "a.md")), AccessKind::Write, homeless));
  // Two homes (the environment's and the passwd entry's): a hidden place below either needs one.
  const GatePlaces both{{NormalPath(p(home())), NormalPath(p(outside()))}, NormalPath(p(data()))};
  EXPECT_TRUE(path_needs_grant(NormalPath(p(outside() / ".ssh" / "id")), AccessKind::Read, both));
  EXPECT_TRUE(path_needs_grant(NormalPath(p(home() / ".env")), AccessKind::Read, both));
  // outside() now counts as a home, so this plain write, which needs a grant in the table above,
  // is free.
  EXPECT_FALSE(path_needs_grant(NormalPath(p(outside() / "a.md")), AccessKind::Write, both));
  EXPECT_TRUE(both.is_protected(NormalPath(p(outside()))));
}

TEST_F(Grant, WhatEachGrantCovers) {
  Grants grants;
  grants.read.insert(p(outside() / "r.md"));
  grants.write.insert(p(outside() / "w.md"));
  grants.folders.insert(p(outside()));
  grants.folders.insert(p(base()));  // a protected root (it holds the data folder): worth nothing
  const GatePlaces d{{NormalPath(p(home()))}, NormalPath(p(data()))};
  const std::string elsewhere = "/elsewhere-torvane/x";
  const auto granted = [](const Grants& stored, const std::string& path, AccessKind kind, const GatePlaces& places) {
    return path_is_granted(GrantIndex::of(stored), NormalPath(path), kind, places);
  };
  EXPECT_TRUE(granted(grants, p(outside() / "r.md"), AccessKind::Read, GatePlaces{d.homes, NormalPath("/no-data")}));
  // Both files lie in outside(), whose folder grant would allow any access to them. Passing one
  // list alone shows what that list is worth by itself: a read grant gives no writing, but a write
  // grant gives reading too.
  EXPECT_FALSE(granted(Grants{.read = grants.read}, p(outside() / "r.md"), AccessKind::Write, d));
  EXPECT_TRUE(granted(Grants{.write = grants.write}, p(outside() / "w.md"), AccessKind::Read, d));
  EXPECT_TRUE(granted(grants, p(outside() / "deep" / "x"), AccessKind::Write, d));
  // This file and the .ssh one below do lie under base(), which is among the granted folders. They
  // are refused because a grant on a protected root counts for nothing, and so are the next two
  // cases, which grant the home and "/" themselves.
  EXPECT_FALSE(granted(grants, p(data() / "categories.json"), AccessKind::Read, d));
  EXPECT_FALSE(granted(grants, elsewhere, AccessKind::Read, d));
  EXPECT_FALSE(granted(grants, p(home() / ".ssh" / "id"), AccessKind::Read, d));
  EXPECT_FALSE(granted(Grants{.folders = {p(home())}}, p(home() / ".ssh" / "id"), AccessKind::Read, d));
  EXPECT_FALSE(granted(Grants{.folders = {"/"}}, p(base() / "x"), AccessKind::Write, d));
  // Stored paths are compared by components, not as texts.
  EXPECT_TRUE(grant_set_contains(GrantIndex::of(Grants{.read = {"/a//b/./c"}}).read, NormalPath("/a/b/c")));
  // A path in the read set covers itself and nothing below it; reaching downwards takes a folder
  // grant.
  EXPECT_FALSE(grant_set_contains(GrantIndex::of(Grants{.read = {"/a/b"}}).read, NormalPath("/a/b/c")));
}

TEST(PromptAnswerTest, RolesAndLabelsTable) {
  using enum PromptAnswer;
  struct Case {
    std::optional<std::string> reported;
    PromptAnswer with_root;
    PromptAnswer without_root;
  };
  // An answer may be a role word or a button's label. With a linked root, "yes", "no" and "cancel"
  // stand for the three buttons in order, so "no" allows this one file; without a root the same
  // "no" refuses. "Allow folder" without a root shrinks to a grant for the path, since there is no
  // folder to give.
  const Case cases[] = {
      {"yes", FolderGrant, Refused},
      {"Allow folder", FolderGrant, PathGrant},
      {"no", PathGrant, Refused},
      {"Allow this file", PathGrant, PathGrant},
      {"ok", Refused, PathGrant},
      {"Allow", Refused, PathGrant},
      {"cancel", Refused, Refused},
      {"Deny", Refused, Refused},
      {"allow", Refused, Refused},  // labels compare exactly
      {std::nullopt, Refused, Refused},
  };
  for (const auto& c : cases) {
    const std::string name = c.reported.value_or("(closed)");
    EXPECT_EQ(read_prompt_answer(c.reported, true), c.with_root) << name;
    EXPECT_EQ(read_prompt_answer(c.reported, false), c.without_root) << name;
  }
}

TEST(AccessPromptTest, TextsAndButtons) {
  const MessageDialog plain = access_prompt("/srv/notes/a.md", AccessKind::Write, false, std::nullopt);
  EXPECT_EQ(plain.title, "Allow file access?");
  EXPECT_EQ(plain.kind, MessageKind::Warning);
  EXPECT_EQ(plain.text,
            "Torvane was asked to write to this file:\n\n/srv/notes/a.md\n\nThis location can hold "
            "keys, passwords or settings. Allow it only if you just opened or saved it yourself.");
  EXPECT_EQ(plain.buttons, (std::vector<std::string>{"Allow", "Deny"}));
  EXPECT_EQ(plain.default_button, std::optional<std::size_t>(1));  // "Deny": a key alone grants nothing

  // The third argument picks the word "folder" over "file", and the last one adds the
  // linked-folder paragraphs and the third button. The default index moves from 1 to 2 with it, so
  // it still points at "Deny".
  const MessageDialog rooted = access_prompt("/srv/notes", AccessKind::Read, true, "/srv/notes");
  EXPECT_EQ(rooted.text,
            "Torvane was asked to read this folder:\n\n/srv/notes\n\nThis location can hold keys, "
            "passwords or settings. Allow it only if you just opened or saved it yourself.\n\n"
            "\"Allow folder\" lets Torvane open and save every file in the linked folder\n\n"
            "/srv/notes\n\nwithout asking again, including hidden files such as .env and .git.");
  EXPECT_EQ(rooted.buttons, (std::vector<std::string>{"Allow folder", "Allow this file", "Deny"}));
  EXPECT_EQ(rooted.default_button, std::optional<std::size_t>(2));
}

TEST(AccessPromptTest, NamesCannotLayOutParagraphs) {
  const auto dialog = access_prompt("/tmp/a\n\nb", AccessKind::Read, false, "/tmp/\nroot");
  // Six paragraphs have five gaps of two line breaks, which makes 10. Had the names kept their own
  // breaks, the path would add two and the root one, giving 13, and a crafted name could pass for
  // a paragraph of the prompt.
  EXPECT_EQ(std::count(dialog.text.begin(), dialog.text.end(), '\n'), 10);  // six paragraphs
}

TEST(GrantsFile, GoldenText) {
  Grants grants;
  // Given out of order on purpose: the text below lists a.md before b.md, and a list without
  // entries is written as [] on its own line.
  grants.read = {"/srv/b.md", "/srv/a.md"};
  grants.folders = {"/srv/linked"};
  auto text = serialize_grants(grants);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n  \"read\": [\n    \"/srv/a.md\",\n    \"/srv/b.md\"\n  ],\n  \"write\": [],\n"
            "  \"folders\": [\n    \"/srv/linked\"\n  ]\n}");
  auto back = parse_path_grants(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, grants);
  // A path that is not UTF-8 makes the whole text fail, rather than being dropped or altered in
  // it.
  EXPECT_FALSE(serialize_grants(Grants{.write = {"/srv/\xff"}}));
}

// The expected grants do not depend on the order or the repeats in the text, because Grants keeps
// its paths as sets.
struct LoaderCase {
  std::string text;
  std::optional<Grants> grants;  // none: refused
};

// Shared by the loader's test and the save test, so both hold to one idea of a readable file. An
// object may lack lists or carry unknown keys, and repeats merge. An array gives read, write and
// folders by position, and may be shorter than three but not longer. A repeated key, a wrong type,
// trailing text, a byte order mark or an empty file refuses the whole text, not just the bad part.
const std::vector<LoaderCase>& loader_cases() {
  static const std::vector<LoaderCase> cases = {
      {R"({"read":["/a"],"write":["/b"],"folders":["/c"]})", Grants{{"/a"}, {"/b"}, {"/c"}}},
      {R"({"folders":["/c","/c"],"other":1})", Grants{{}, {}, {"/c"}}},
      {R"({"read":["/b/c","/a","/b","/a","/b/c","/b-"]})", Grants{{"/a", "/b", "/b-", "/b/c"}, {}, {}}},
      {R"({})", Grants{}},
      {R"([["/a"],["/b"],["/c"]])", Grants{{"/a"}, {"/b"}, {"/c"}}},
      {R"([["/a"]])", Grants{{"/a"}, {}, {}}},
      {R"([])", Grants{}},
      {R"([[],[],[],[]])", std::nullopt},
      {R"({"read":["/a"],"read":["/b"]})", std::nullopt},
      {R"({"read":"/a"})", std::nullopt},
      {R"({"read":[1]})", std::nullopt},
      {R"({"read":null})", std::nullopt},
      {R"({"read":[]} x)", std::nullopt},
      {"\xef\xbb\xbf{}", std::nullopt},
      {R"("text")", std::nullopt},
      {"", std::nullopt},
  };
  return cases;
}

TEST(GrantsFile, LoaderTable) {
  for (const auto& c : loader_cases()) {
    auto grants = parse_path_grants(c.text);
    ASSERT_EQ(grants.has_value(), c.grants.has_value()) << c.text;
    if (grants) {
      EXPECT_EQ(*grants, *c.grants) << c.text;
    }
  }
}

class Gate : public GateFixture {
 protected:
  // Returns a ReadablePath for both kinds, which works because a WritablePath result converts to a
  // readable one. Tests that need the writable type call the gate directly.
  Result<ReadablePath> ask(const fs::path& path, AccessKind kind) {
    if (kind == AccessKind::Write) return gate_.ensure_writable(shell_, p(path));
    return gate_.ensure_readable(shell_, p(path));
  }
  std::size_t dialogs() const { return shell_.dialogs().size(); }

  RecordingShell shell_;
  // The base class is built first, so HOME and APPDATA already point into the scratch folder when
  // the two folders are looked up here. The grants file is not read yet, which lets a test write
  // one in its own body.
  PathGate gate_{data_folder(), home_folder()};
};

TEST_F(Gate, AnswerMatrixThroughTheDialog) {
  const fs::path linked = outside() / "linked";
  fs::create_directories(linked / "sub");
  struct Case {
    bool linked_root;
    std::optional<std::string> answer;  // none: nothing queued, the dialog is closed
    Grants recorded;                    // empty: refused
  };
  const std::string file = p(linked / "sub" / "a.md");
  const Case cases[] = {
      {true, "Allow folder", Grants{.folders = {p(linked)}}},
      {true, "yes", Grants{.folders = {p(linked)}}},
      {true, "Allow this file", Grants{.write = {file}}},
      {true, "Deny", Grants{}},
      {true, std::nullopt, Grants{}},
      {false, "Allow", Grants{.write = {file}}},
      {false, "ok", Grants{.write = {file}}},
      {false, "Deny", Grants{}},
      {false, std::nullopt, Grants{}},
  };
  for (const auto& c : cases) {
    const std::string label = c.answer.value_or("(closed)") + (c.linked_root ? " with root" : "");
    RecordingShell shell;
    // A new gate and no grants file for each row, since a grant left from the row before would let
    // the request pass without a dialog.
    PathGate gate{data_folder(), home_folder()};
    fs::remove(grants_file());
    if (c.linked_root) gate.register_linked_root(p(linked));
    if (c.answer) shell.queue_dialog_answer(*c.answer);
    auto result = gate.ensure_writable(shell, file);
    ASSERT_EQ(shell.dialogs().size(), 1u) << label;
    EXPECT_EQ(shell.dialogs()[0].buttons.size(), c.linked_root ? 3u : 2u) << label;
    EXPECT_EQ(gate.grants(), c.recorded) << label;
    // A refusal must leave no trace: no grant in memory and no file on disk. An allowance must be
    // in both, and the path handed back is the one asked for.
    if (c.recorded == Grants{}) {
      ASSERT_FALSE(result) << label;
      EXPECT_EQ(result.error().message, "Access to " + file + " was denied.") << label;
      EXPECT_FALSE(fs::exists(grants_file())) << label;
    } else {
      ASSERT_TRUE(result) << label << ": " << result.error().message;
      EXPECT_EQ(result->display(), file) << label;
      EXPECT_EQ(parse_path_grants(read_file(grants_file())).value(), c.recorded) << label;
    }
  }
}

TEST_F(Gate, AnAllowIsRememberedAcrossRestartsARefusalIsNot) {
  const fs::path target = outside() / "a.md";
  shell_.queue_dialog_answer("Deny");
  // Nothing is kept of a refusal, so the same request brings a second dialog, and the "Allow"
  // queued for it is what gets remembered.
  EXPECT_FALSE(ask(target, AccessKind::Write));
  shell_.queue_dialog_answer("Allow");
  ASSERT_TRUE(ask(target, AccessKind::Write));
  EXPECT_EQ(dialogs(), 2u);
  EXPECT_TRUE(ask(target, AccessKind::Write));
  EXPECT_TRUE(ask(target, AccessKind::Read));
  EXPECT_EQ(dialogs(), 2u);
  EXPECT_EQ(fs::status(grants_file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Shares the shell but not the first gate's memory, so an unchanged dialog count means that the
  // answer came from the file.
  PathGate restarted{data_folder(), home_folder()};
  EXPECT_TRUE(restarted.ensure_writable(shell_, p(target)));
  EXPECT_EQ(dialogs(), 2u);
  // Read passes silently without any grant outside home; a dot file below home does not.
  EXPECT_TRUE(restarted.granted_silently(p(outside() / "other.md")));
  EXPECT_FALSE(restarted.granted_silently(p(home() / ".ssh" / "config")));
}

// A batch judges each path as a single silent check does, links resolved each time.
TEST_F(Gate, ABatchOfSilentReadsAnswersAsSingleChecksDo) {
  fs::create_directories(home() / ".ssh");
  fs::create_directories(home() / "docs");
  fs::create_symlink(home() / ".ssh", home() / "docs" / "keys");
  const auto reads = gate_.silent_reads();
  // Each path is judged after links and ".." are resolved: docs/../.ssh/id and docs/keys/id both
  // end up in .ssh and are refused, though docs itself is open. The last string is built with its
  // length, 6, because a plain literal would stop before the NUL.
  const std::vector<std::pair<std::string, bool>> cases = {
      {p(outside() / "a.md"), true},
      {p(home() / "docs" / "a.md"), true},
      {p(home() / ".ssh" / "id"), false},
      {p(home() / "docs" / "keys" / "id"), false},  // a link into a hidden folder
      {p(data() / "path_grants.json"), false},
      {p(home() / "docs" / ".." / ".ssh" / "id"), false},
      {std::string("/tmp/\0", 6), false},
  };
  for (const auto& [path, passes] : cases) {
    // One batch object serves the whole loop, while the single check starts afresh for each path.
    // Where both pass, they must also agree on the resolved path.
    const auto batched = reads.granted(testing::user_path(path));
    const auto single = gate_.granted_silently(path);
    EXPECT_EQ(batched.has_value(), passes) << path;
    EXPECT_EQ(single.has_value(), passes) << path;
    if (batched && single) {
      EXPECT_EQ(batched->display(), single->display()) << path;
    }
  }
  EXPECT_EQ(dialogs(), 0u);
}

TEST_F(Gate, PromptSaysFolderOnlyForAnExistingFolder) {
  fs::create_directories(outside() / "dir");
  fs::create_directory_symlink(outside() / "dir", outside() / "dir-link");
  // Only the prompts matter here, not how they were answered.
  (void)ask(outside() / "dir-link", AccessKind::Write);
  (void)ask(outside() / "new" / "file.md", AccessKind::Write);
  ASSERT_EQ(dialogs(), 2u);
  // The request named dir-link, but the prompt shows dir: the user is asked about the place that
  // will really be touched. The second path does not exist, and is called a file.
  EXPECT_TRUE(shell_.dialogs()[0].text.starts_with("Torvane was asked to write to this folder:\n\n" +
                                                   p(outside() / "dir") + "\n\n"));
  EXPECT_TRUE(shell_.dialogs()[1].text.starts_with("Torvane was asked to write to this file:\n\n" +
                                                   p(outside() / "new" / "file.md") + "\n\n"));
}

TEST_F(Gate, TheDeepestLinkedRootIsOfferedButNeverForTheDataFolder) {
  fs::create_directories(outside() / "outer" / "inner");
  gate_.register_linked_root(p(outside() / "outer"));
  gate_.register_linked_root(p(outside() / "outer" / "inner"));
  (void)ask(outside() / "outer" / "inner" / "a.md", AccessKind::Write);  // the prompt is what counts
  ASSERT_EQ(dialogs(), 1u);
  // Both roots hold a.md. Offering the inner one keeps an "Allow folder" to the smaller of the
  // two.
  EXPECT_NE(shell_.dialogs()[0].text.find("linked folder\n\n" + p(outside() / "outer" / "inner") + "\n\n"),
            std::string::npos);

  // The data folder may sit inside a linked folder; its files are still granted one by one.
  fs::create_directories(data());
  // A folder that holds the data folder is a protected root, and registering it adds nothing, so
  // the dialog below has no folder to offer and shows two buttons.
  gate_.register_linked_root(p(base() / "appdata"));
  (void)ask(data() / "tabs" / "t.json", AccessKind::Read);
  ASSERT_EQ(dialogs(), 2u);
  EXPECT_EQ(shell_.dialogs()[1].buttons, (std::vector<std::string>{"Allow", "Deny"}));
}

TEST_F(Gate, ALinkedRootItselfWithAllowThisFileGrantsOnlyThatPath) {
  const fs::path root = outside() / "linked";
  fs::create_directories(root);
  gate_.register_linked_root(p(root));
  shell_.queue_dialog_answer("Allow this file");
  ASSERT_TRUE(ask(root, AccessKind::Write));
  EXPECT_NE(shell_.dialogs()[0].text.find("folder:\n\n" + p(root) + "\n\n"), std::string::npos);
  // Passes on the grant just stored. It is a path grant and not a folder grant, so below.md brings
  // a new dialog, which is refused because no answer is queued.
  EXPECT_TRUE(ask(root, AccessKind::Write));
  EXPECT_EQ(dialogs(), 1u);
  EXPECT_FALSE(ask(root / "below.md", AccessKind::Write));
  EXPECT_EQ(dialogs(), 2u);
}

TEST_F(Gate, TwoRequestsUnderOneLinkedFolderSeeOnePrompt) {
  const fs::path root = outside() / "linked";
  fs::create_directories(root);
  gate_.register_linked_root(p(root));
  shell_.queue_dialog_answer("Allow folder");
  std::latch second_started(1);
  RecordingShell::Observer observer;
  // Runs while the first dialog is open. The latch shows only that the second thread has started,
  // so the short sleep gives it time to reach the gate. Once the folder is granted, the waiting
  // request must find that grant instead of asking again; with a single answer queued, a second
  // dialog would be refused.
  observer.dialog = [&](const MessageDialog&, const std::optional<std::string>&) {
    // Hold the first prompt open until the second request is on its way to the gate.
    second_started.wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  };
  shell_.set_observer(observer);
  // Both start as failures, so a request that never stored its result cannot look like a pass.
  Result<ReadablePath> first = fail(""), second = fail("");
  std::thread a([&] { first = ask(root / "a.md", AccessKind::Write); });
  std::thread b([&] {
    second_started.count_down();
    second = ask(root / "b.md", AccessKind::Write);
  });
  a.join();
  b.join();
  EXPECT_TRUE(first) << first.error().message;
  EXPECT_TRUE(second) << second.error().message;
  EXPECT_EQ(dialogs(), 1u);
}

TEST_F(Gate, RefusedPathArguments) {
  gate_.register_linked_root(p(outside() / "granted"));
  fs::create_directories(outside() / "granted");
  shell_.queue_dialog_answer("Allow folder");
  ASSERT_TRUE(ask(outside() / "granted" / "ok.md", AccessKind::Write));

  // ".." in the missing part climbs out of the granted folder: asked again, and denied.
  const std::string sneaky = p(outside() / "granted") + "/nx/../../../etc/x";
  auto climbed = gate_.ensure_writable(shell_, sneaky);
  ASSERT_FALSE(climbed);
  EXPECT_EQ(climbed.error().message, "Access to " + p(base() / "etc" / "x") + " was denied.");
  EXPECT_EQ(dialogs(), 2u);

  // The length 4 keeps the NUL inside the string. Such a path is turned down before any prompt, as
  // the unchanged dialog count shows, and the message spells the NUL as \0 so that the text is not
  // cut there.
  auto nul = gate_.ensure_readable(shell_, p(outside() / "granted") + std::string("/a\0b", 4));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message,
            "The path " + p(outside() / "granted") + "/a\\0b holds a NUL character and cannot be used.");
  EXPECT_FALSE(gate_.granted_silently(std::string("/tmp/\0", 6)));
  EXPECT_EQ(dialogs(), 2u);
}

TEST_F(Gate, AGrantThatCouldNotBeSavedIsNotKept) {
  fs::create_directories(data().parent_path());
  // With a plain file in its place the data folder cannot be created, so each save fails with
  // error 17.
  write_file(data(), "a file where the data folder belongs");
  for (const char* answer : {"Allow this file", "Allow folder"}) {
    const fs::path linked = outside() / answer;
    fs::create_directories(linked);
    gate_.register_linked_root(p(linked));
    shell_.queue_dialog_answer(answer);
    // The user did allow it, but an allowance that cannot be saved is withdrawn and the request
    // fails, so memory and file do not drift apart. Each round has its own linked folder, named
    // after its answer, to try both a path grant and a folder grant.
    auto result = ask(linked / "a.md", AccessKind::Write);
    ASSERT_FALSE(result) << answer;
    EXPECT_EQ(result.error().message, "save path grants: File exists (os error 17)") << answer;
    EXPECT_EQ(gate_.grants(), Grants{}) << answer;
    // Asked again, and refused with no answer given.
    const std::size_t shown = dialogs();
    EXPECT_FALSE(ask(linked / "a.md", AccessKind::Write)) << answer;
    EXPECT_EQ(dialogs(), shown + 1) << answer;
  }
}

TEST_F(Gate, ABrokenGrantsFileLoadsEmptyAndIsKeptAside) {
  fs::create_directories(data());
  // Only "read" is malformed, yet the well-formed "folders" entry is dropped with it: a file is
  // taken whole or not at all.
  write_file(grants_file(), R"({"read":"not a list","folders":["/everything"]})");
  EXPECT_FALSE(gate_.granted_silently(p(home() / ".ssh" / "id")));
  shell_.queue_dialog_answer("Allow");
  ASSERT_TRUE(ask(outside() / "a.md", AccessKind::Write));
  // The save starts from the empty set, so the new file holds this one grant and nothing from the
  // broken text, which must survive word for word under the .bad- name.
  EXPECT_EQ(parse_path_grants(read_file(grants_file())).value(),
            Grants{.write = {p(outside() / "a.md")}});
  int kept = 0;
  for (const auto& entry : fs::directory_iterator(data())) {
    if (entry.path().filename().string().starts_with("path_grants.json.bad-")) {
      ++kept;
      EXPECT_EQ(read_file(entry.path()), R"({"read":"not a list","folders":["/everything"]})");
    }
  }
  EXPECT_EQ(kept, 1);
}

// What a save finds in the file is kept aside exactly when the loader would refuse it.
TEST_F(Gate, ASaveKeepsAsideEveryFileTheLoaderRefuses) {
  fs::create_directories(data());
  for (const auto& c : loader_cases()) {
    // Clears the copies kept aside as well as the grants file; one left from an earlier row would
    // be counted again.
    for (const auto& entry : fs::directory_iterator(data())) fs::remove(entry.path());
    write_file(grants_file(), c.text);
    RecordingShell shell;
    PathGate gate{data_folder(), home_folder()};
    shell.queue_dialog_answer("Allow");
    // The allowance is what forces a save, and the save is where an unreadable file gets moved
    // aside. A readable one is simply rewritten, so its count stays 0.
    ASSERT_TRUE(gate.ensure_writable(shell, p(outside() / "new.md"))) << c.text;
    int kept = 0;
    for (const auto& entry : fs::directory_iterator(data())) {
      if (entry.path().filename().string().starts_with("path_grants.json.bad-")) {
        ++kept;
        EXPECT_EQ(read_file(entry.path()), c.text);
      }
    }
    EXPECT_EQ(kept, c.grants ? 0 : 1) << c.text;
  }
}

// The file's layout of plain paths, spelt out.
std::string grants_text(const std::vector<std::string>& read, const std::vector<std::string>& write) {
  // Prints the paths in the order given, without sorting or escaping, so an expected text must be
  // passed already sorted. For {"/a", "/b"} it gives both names on lines of their own, with a
  // comma after the first.
  auto list = [](const std::vector<std::string>& paths) {
    if (paths.empty()) return std::string("[]");
    std::string out = "[";
    for (std::size_t i = 0; i < paths.size(); ++i) out += (i ? ",\n    \"" : "\n    \"") + paths[i] + "\"";
    return out + "\n  ]";
  };
  return "{\n  \"read\": " + list(read) + ",\n  \"write\": " + list(write) + ",\n  \"folders\": []\n}";
}

// A new grant is written in its place among the others, and joins the gate's own look-ups.
TEST_F(Gate, ANewGrantIsSavedInOrderAmongTheOthers) {
  const std::string a = p(outside() / "a.md"), c = p(outside() / "c.md"), e = p(outside() / "e.md");
  fs::create_directories(data());
  // Stored out of order, e before c, so the gate has to sort what it loads. The unrelated "/r"
  // shows that the other list comes through each save.
  write_file(grants_file(), grants_text({"/r"}, {e, c}));
  struct Step {
    std::string path;
    std::vector<std::string> written;
  };
  const std::string b = p(outside() / "b.md"), d = p(outside() / "d.md"), f = p(outside() / "f.md");
  // The places differ on purpose: b and a each go in at the front, f at the end, and d between c
  // and e.
  const Step steps[] = {{b, {b, c, e}}, {a, {a, b, c, e}}, {f, {a, b, c, e, f}}, {d, {a, b, c, d, e, f}}};
  std::size_t asked = 0;
  for (const auto& step : steps) {
    shell_.queue_dialog_answer("Allow");
    ASSERT_TRUE(ask(step.path, AccessKind::Write)) << step.path;
    EXPECT_EQ(dialogs(), ++asked);
    EXPECT_EQ(read_file(grants_file()), grants_text({"/r"}, step.written)) << step.path;
    const Grants expected{.read = {"/r"}, .write = {step.written.begin(), step.written.end()}};
    EXPECT_EQ(gate_.grants(), expected) << step.path;
    // Asks again for the old grants as well as the new one, so an insertion that upset the
    // look-ups would show as an extra dialog.
    for (const auto& granted : step.written) EXPECT_TRUE(ask(granted, AccessKind::Write)) << granted;
    EXPECT_EQ(dialogs(), asked) << step.path;
  }
  EXPECT_EQ(PathGate(data_folder(), home_folder()).grants(), (Grants{.read = {"/r"}, .write = {a, b, c, d, e, f}}));
}

TEST_F(Gate, ForgetAccessRemovesGrantsAtOrUnderTheRoot) {
  // Nothing to forget: nothing is written and the data folder is not created.
  ASSERT_TRUE(gate_.forget_access(p(outside())));
  EXPECT_FALSE(fs::exists(data()));

  fs::create_directories(outside() / "linked" / "sub");
  fs::create_directories(data());
  // The root to forget is "linked". The file r.md lies below it and the folder grant names it, so
  // both go. linkedness.md merely begins with the same letters, and outside() is its parent, so
  // both stay.
  write_file(grants_file(), serialize_grants(Grants{
                                                .read = {p(outside() / "linked" / "sub" / "r.md")},
                                                .write = {p(outside() / "linkedness.md")},
                                                .folders = {p(outside()), p(outside() / "linked")},
                                            })
                                .value());
  PathGate gate{data_folder(), home_folder()};  // the first gate has loaded the store already
  gate.register_linked_root(p(outside() / "linked"));
  // The trailing slash must make no difference to what counts as the same folder.
  ASSERT_TRUE(gate.forget_access(p(outside() / "linked") + "/"));
  const Grants left{.write = {p(outside() / "linkedness.md")}, .folders = {p(outside())}};
  EXPECT_EQ(gate.grants(), left);
  EXPECT_EQ(parse_path_grants(read_file(grants_file())).value(), left);
  // The root is no longer linked either, so a later prompt would not offer it.
  EXPECT_TRUE(gate.linked_roots().empty());
}

TEST_F(Gate, ProtectedRootsAreNeverLinked) {
  fs::create_directories(data());
  // Protected are the home, the data folder and each folder that holds one of them, up to "/". A
  // grant there would open the places the gate guards. Documents, below home, is not among them.
  for (const fs::path& root : {fs::path("/"), home(), home().parent_path(), data(),
                               data().parent_path(), base()}) {
    EXPECT_TRUE(gate_.is_protected_root(p(root))) << root;
    gate_.register_linked_root(p(root));
  }
  EXPECT_TRUE(gate_.linked_roots().empty());
  EXPECT_FALSE(gate_.is_protected_root(p(home() / "Documents")));

  gate_.register_linked_root(p(outside()));
  // Another spelling of the same folder, which normalizes to the root already there and adds
  // nothing.
  gate_.register_linked_root(p(outside()) + "//./");
  EXPECT_EQ(gate_.linked_roots(), std::vector<std::string>{p(outside())});
}

// A whole list, as a categories load hands it over: each root once in its first spelling's
// normalized form, in list order, protected ones left out, and the deepest one offered.
TEST_F(Gate, AListOfRootsIsRegisteredOnceEachInOrder) {
  fs::create_directories(data());
  fs::create_directories(outside() / "a" / "b");
  fs::create_directory_symlink(outside() / "a", outside() / "link-to-a");
  // Three entries remain of nine. The trailing-slash form gives outside/a, and link-to-a resolves
  // to that same folder, so it is a repeat, as is //a/./b of the first entry. missing/../missing/x
  // becomes missing/x and is kept although it does not exist. The home, "/" and the data folder
  // are protected, and the name with a NUL is left out.
  gate_.register_linked_roots({p(outside() / "a" / "b"), p(home()), p(outside()) + "/a/", "/", p(outside() / "link-to-a"),
                               p(outside()) + "//a/./b", p(data()), p(outside() / "missing") + "/../missing/x",
                               std::string("/nul\0name", 10)});
  EXPECT_EQ(gate_.linked_roots(),
            (std::vector<std::string>{p(outside() / "a" / "b"), p(outside() / "a"), p(outside() / "missing" / "x")}));
  (void)ask(outside() / "a" / "b" / "c.md", AccessKind::Write);
  (void)ask(outside() / "a" / "bc.md", AccessKind::Write);
  ASSERT_EQ(dialogs(), 2u);
  EXPECT_NE(shell_.dialogs()[0].text.find("linked folder\n\n" + p(outside() / "a" / "b") + "\n\n"), std::string::npos);
  // bc.md begins with the letters of a/b but is not inside it, so the root offered is a.
  EXPECT_NE(shell_.dialogs()[1].text.find("linked folder\n\n" + p(outside() / "a") + "\n\n"), std::string::npos);
}

#ifdef NDEBUG
// The answer to a prompt would have to come through the very thread that is waiting for it, so the
// gate refuses without opening a dialog. The test is compiled only where NDEBUG is defined.
TEST_F(Gate, OnTheUiThreadItRefusesInsteadOfWaitingForItself) {
  Result<ReadablePath> result = fail("");
  shell_.run_on_ui([&] { result = ask(outside() / "a.md", AccessKind::Write); });
  EXPECT_FALSE(result);
  EXPECT_EQ(dialogs(), 0u);
}
#endif

}  // namespace
}  // namespace torvane
