/*
 * Puts run requests to check_runnable_trust and compares its verdict, a refusal text or a kind of
 * allowance, with the expected one. Content can be let through by a review of its digest, by a
 * signature from a trusted chain or by an allow-once grant; the tests set these up and then vary
 * the request, the content or the clock. The last three tests take the grant store, the request
 * text and the source reader on their own.
 */
#include "cmd/trust/run_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <chrono>
#include <thread>
#include <vector>
#include <optional>
#include <set>
#include <string>

#include "cmd/trust/chain_status.h"
#include "cmd/trust/trust_fixtures.h"
#include "cmd/trust/trust_status.h"
#include "util/json.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::TrustDeviceTest;

// The second command holds a zero-width space: asking for it as written is refused, while ls -la
// without the character matches.
const std::string kDocument =
    "# Notes\n\n```bash {run=inline}\ngit status\nls\u200b -la\n```\n\n"
    "```python {run=script}\nprint(1)\n```\n";
const std::string kFileText = "a\nb\nc\n";

ExecSource document(std::string content = kDocument, std::optional<std::string> grant = {}) {
  return ExecSource{ExecSourceKind::Document, std::move(content), std::nullopt, std::move(grant)};
}
ExecSource file(std::string content = kFileText, std::optional<std::string> grant = {}) {
  return ExecSource{ExecSourceKind::File, std::move(content), std::nullopt, std::move(grant)};
}

// This and script() take the value at once, so they suit texts that build_run_request accepts;
// EveryRefusalHasItsText calls it directly instead.
RunRequest command(std::string text) { return build_run_request(text, std::nullopt).value(); }
RunRequest script(std::string language, std::string code) {
  return build_run_request(code, language).value();
}

// A monotonic clock the test moves by hand.
struct FakeClock {
  Clock::time_point now = Clock::time_point{} + 1000h;
  // The returned clock refers to this object, so the FakeClock must outlive it. Moving now
  // afterwards still takes effect.
  GateClock gate() {
    return GateClock{[this] { return now; }, {}};
  }
};

class RunGateTest : public TrustDeviceTest {
 protected:
  // The gate's answer as text: "once", "trusted" or the refusal.
  std::string verdict(const RunRequest& request, const ExecSource& source, const GateClock& clock = {}) {
    auto allowed = check_runnable_trust(trust, request, source, own_identity_cert, clock);
    if (!allowed) return allowed.error().message;
    return *allowed == RunAllowance::Once ? "once" : "trusted";
  }

  // The test document signed below a root that this device trusts as an authority.
  ExecSource signed_below_trusted_root() {
    // The authority is static, so its keys and certificates are made once. The root is entered as
    // trusted on each call, because the trust state belongs to the fixture.
    static const testing::Authority ca;
    trust_certificate(ca.root.trusted(true));
    ExecSource source = document();
    // The block carries the leaf and the intermediate, leaf first. The root isn't in it and has to
    // come from the trust store.
    source.signature =
        testing::signed_block(kDocument, ca.leaf.key.get(), {ca.leaf.der, ca.intermediate.der});
    return source;
  }
};

TEST_F(RunGateTest, EveryRefusalHasItsText) {
  // Strings holding a NUL are given their length, such as 10 for git, NUL, status. In the row with
  // cd, the code b, c occurs in the text a, b, cd but ends in the middle of a line, so a plain
  // substring search would accept what the gate refuses.
  const struct {
    std::string name;
    std::string cmd;
    std::optional<std::string> language;
    ExecSource source;
    std::string refusal;
  } cases[] = {
      {"NUL in the command", std::string("git\0status", 10), std::nullopt, document(),
       "Not run: the command contains a NUL character."},
      {"NUL in the language", "print(1)", std::string("py\0", 3), document(),
       "Not run: the command contains a NUL character."},
      {"blank command", " \t ", std::nullopt, document(), "Empty command."},
      {"blank script", "\n  \n", "python", document(), "Empty script."},
      {"hidden character asked for", "ls\u200b -la", std::nullopt, document(),
       "Not run: the command contains hidden characters."},
      {"two spaces", "git  status", std::nullopt, document(),
       "Not run: this line isn't one of the document's commands (a line of a code block set to "
       "Inline)."},
      {"trailing space", "git status ", std::nullopt, document(),
       "Not run: this line isn't one of the document's commands (a line of a code block set to "
       "Inline)."},
      {"script under another language", "print(1)", "ruby", document(),
       "Not run: this isn't one of the document's scripts (a code block set to Script)."},
      {"part of the document, never reviewed", "git status", std::nullopt, document(),
       "Not run: this document's commands haven't been reviewed on this device. Run it again to "
       "review them."},
      {"command form from a file", "b", std::nullopt, file(),
       "Not run: code from a file runs as a script."},
      {"blank code from a file", " \n ", "sh", file(), "Nothing to run."},
      {"hidden character in the code", "b\u200b", "sh", file(),
       "Not run: the file contains hidden characters that change how code displays."},
      {"hidden character in the file", "b", "sh", file("a\nb\u202e\n"),
       "Not run: the file contains hidden characters that change how code displays."},
      {"lines out of order", "c\nb", "sh", file(),
       "Not run: this isn't whole lines of the file as it is now."},
      {"part of a line", "b\nc", "sh", file("a\nb\ncd\n"),
       "Not run: this isn't whole lines of the file as it is now."},
      {"whole lines, never reviewed", "b\nc", "sh", file(),
       "Not run: this file hasn't been reviewed on this device. Run it again to review it."},
  };
  for (const auto& c : cases) {
    auto request = build_run_request(c.cmd, c.language);
    // A text may be refused while the request is built, before the gate is asked; whichever
    // refusal comes first is compared.
    const std::string answer = request ? verdict(*request, c.source) : request.error().message;
    EXPECT_EQ(answer, c.refusal) << c.name;
  }
}

TEST_F(RunGateTest, ReviewedContentRunsOnlyAsItIs) {
  // Reviews are stored by digest, so content is trusted while it still gives that digest and the
  // request is part of it.
  mark_reviewed(extract_runnables(kDocument).digest);
  mark_reviewed(file_runnable_digest(kFileText));
  const std::string not_a_line =
      "Not run: this isn't whole lines of the file as it is now.";
  // One command more gives the document another digest, so the review no longer counts although
  // git status itself is unchanged. A CR LF file has the digest of its LF form, but code with a CR
  // in it is refused: the file's line ends are evened out, the request's aren't.
  const struct {
    std::string name;
    RunRequest request;
    ExecSource source;
    std::string expected;
  } cases[] = {
      {"a command", command("git status"), document(), "trusted"},
      {"a command whose hidden character is left out", command("ls -la"), document(), "trusted"},
      {"a script with its language", script("python", "print(1)"), document(), "trusted"},
      {"one command more", command("git status"), document(kDocument + "```sh {run=inline}\nrm x\n```\n"),
       "Not run: this document's commands haven't been reviewed on this device. Run it again to "
       "review them."},
      {"consecutive lines", script("sh", "b\nc"), file(), "trusted"},
      {"consecutive lines with the final LF", script("sh", "b\nc\n"), file(), "trusted"},
      {"any language counts for a file", script("", "a"), file(), "trusted"},
      {"a final LF the file lacks", script("sh", "b\nc\n"), file("a\nb\nc"),
       "Not run: this isn't whole lines of the file as it is now."},
      {"CR LF file, LF code", script("sh", "b\nc"), file("a\r\nb\r\nc\r\n"), "trusted"},
      // A CR is a control character, hidden as every other.
      {"CR LF code", script("sh", "b\r\nc"), file("a\r\nb\r\nc\r\n"),
       "Not run: the file contains hidden characters that change how code displays."},
      {"a file with a lone CR", script("sh", "b"), file("a\nb\rc\n"),
       "Not run: the file contains hidden characters that change how code displays."},
      {"the file changed", script("sh", "b"), file("a\nb\n"),
       "Not run: this file hasn't been reviewed on this device. Run it again to review it."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verdict(c.request, c.source), c.expected) << c.name;
  }
}

// Characters outside the short list of zero-width and directional ones that hide all the same:
// the gate refuses them in a request, reports them in a document, and matches a document line
// holding one by the line without it.
TEST_F(RunGateTest, EveryIgnorableOrBidiControlCharacterIsHidden) {
  // The list goes beyond Unicode's format characters: 034f is a combining mark, 3164 counts as a
  // letter and e0000 isn't assigned at all, so a test for the format category alone would miss
  // these.
  const std::string hidden[] = {
      "\u061c",      "\u00ad",      "\u180e",      "\u206a",      "\u206f",      "\u034f",
      "\u3164",      "\U000e0000", "\U000e0001", "\U000e0041", "\U000e007f",
  };
  for (const std::string& c : hidden) {
    const std::string line = "echo a" + c + "b";
    const std::string markdown = "```sh {run=inline}\n" + line + "\n```\n";
    EXPECT_TRUE(runnables_trust_check(trust, markdown, std::nullopt, own_identity_cert).has_hidden_chars) << line;
    EXPECT_EQ(verdict(command(line), document(markdown)),
              "Not run: the command contains hidden characters.")
        << line;
    EXPECT_EQ(verdict(script("sh", line), file(line + "\n")),
              "Not run: the file contains hidden characters that change how code displays.")
        << line;
    // The line asked for has no hidden character, but another line of the file does, and that is
    // enough to refuse the run.
    EXPECT_EQ(verdict(script("sh", "echo ab"), file("echo ab\n" + line + "\n")),
              "Not run: the file contains hidden characters that change how code displays.")
        << line;

    // A document is treated differently: once its digest is reviewed, the line runs when it is
    // asked for without the character.
    mark_reviewed(extract_runnables(markdown).digest);
    EXPECT_EQ(verdict(command("echo ab"), document(markdown)), "trusted") << line;
  }
}

TEST_F(RunGateTest, ATrustedSignatureRunsUnreviewedContentUntilTheCodeChanges) {
  const ExecSource signed_source = signed_below_trusted_root();
  EXPECT_EQ(verdict(command("git status"), signed_source), "trusted");

  // The signature covers the runnable code, not the prose around it, so a new title keeps it
  // valid.
  ExecSource prose_changed = signed_source;
  prose_changed.content = "# Other title\n" + kDocument;
  EXPECT_EQ(verdict(command("git status"), prose_changed), "trusted");

  // With one command more the signature no longer fits, and the gate falls back to the review,
  // which is missing.
  ExecSource code_changed = signed_source;
  code_changed.content = kDocument + "```sh {run=inline}\nrm x\n```\n";
  EXPECT_EQ(verdict(command("git status"), code_changed),
            "Not run: this document's commands haven't been reviewed on this device. Run it again "
            "to review them.");
}

// The signer chain is judged on a copy of what the trust store holds: while it is, another
// thread can take the store and the grants.
TEST_F(RunGateTest, JudgesASignatureWithoutHoldingTheStoreOrTheGrants) {
  const ExecSource signed_source = signed_below_trusted_root();
  // Tries the lock from another thread, since a thread that already holds a std::mutex must not
  // try to lock it again. get() waits for the answer, and a lock that was taken is released by
  // then.
  auto free_elsewhere = [](std::mutex& mutex) {
    return std::async(std::launch::async, [&mutex] {
             std::unique_lock lock(mutex, std::try_to_lock);
             return lock.owns_lock();
           }).get();
  };
  // Empty until the callback below runs, so the comparisons with true also fail if the wall time
  // was never asked for.
  std::optional<bool> store_free, grants_free;
  GateClock clock;
  // Judging the chain asks for the wall time, which makes this callback a way to look at both
  // mutexes in the middle of it.
  clock.unix_seconds = [&] {
    store_free = free_elsewhere(trust.slot.mutex);
    grants_free = free_elsewhere(trust.allow_once.mutex);
    return unix_now_seconds();
  };
  EXPECT_EQ(verdict(command("git status"), signed_source, clock), "trusted");
  EXPECT_EQ(store_free, true);
  EXPECT_EQ(grants_free, true);
}

TEST_F(RunGateTest, AGrantAllowsOneMatchingRunWithinItsLifetime) {
  FakeClock clock;
  const std::string digest = extract_runnables(kDocument).digest;
  // Adds the grant at the clock's current time under the mutex that guards the grants. The lock
  // ends on return, before verdict() needs the grants.
  auto grant = [&](const RunRequest& request) {
    std::lock_guard lock(trust.allow_once.mutex);
    return add_allow_once_grant(trust.allow_once, digest, request, clock.now);
  };
  auto held = [&](const std::string& token) {
    std::lock_guard lock(trust.allow_once.mutex);
    return trust.allow_once.grants.contains(token);
  };
  const std::string unreviewed =
      "Not run: this document's commands haven't been reviewed on this device. Run it again to "
      "review them.";

  // Used once just before it expires; the second use falls back to the (missing) review.
  std::string token = grant(command("git status"));
  // The grant is still good one second before its 120 s are over.
  clock.now += 119s;
  EXPECT_EQ(verdict(command("git status"), document(kDocument, token), clock.gate()), "once");
  EXPECT_EQ(verdict(command("git status"), document(kDocument, token), clock.gate()), unreviewed);

  // At 120 s it is expired, and gone after the attempt.
  token = grant(command("git status"));
  clock.now += 120s;
  EXPECT_EQ(verdict(command("git status"), document(kDocument, token), clock.gate()), unreviewed);
  EXPECT_FALSE(held(token));

  // Another request of the same document uses the grant up without running.
  token = grant(command("git status"));
  // print(1) is one of the document's scripts, so the gate gets as far as the grant, takes it and
  // finds it was made for another request. It isn't put back, so the right request then fails too.
  EXPECT_EQ(verdict(script("python", "print(1)"), document(kDocument, token), clock.gate()), unreviewed);
  EXPECT_EQ(verdict(command("git status"), document(kDocument, token), clock.gate()), unreviewed);

  // So does other content.
  token = grant(command("git status"));
  EXPECT_EQ(verdict(command("git status"), document(kDocument + "\n```sh {run=inline}\nx\n```\n", token),
                    clock.gate()),
            unreviewed);
  EXPECT_FALSE(held(token));

  // A request refused before the grant is looked at leaves it in place.
  token = grant(command("git status"));
  // Line matching and hidden characters are checked before the grant is taken, so a mistaken
  // request doesn't cost the user the token.
  EXPECT_EQ(verdict(command("git  status"), document(kDocument, token), clock.gate()),
            "Not run: this line isn't one of the document's commands (a line of a code block set "
            "to Inline).");
  EXPECT_EQ(verdict(command("ls\u200b -la"), document(kDocument, token), clock.gate()),
            "Not run: the command contains hidden characters.");
  EXPECT_TRUE(held(token));
  EXPECT_EQ(verdict(command("git status"), document(kDocument, token), clock.gate()), "once");

  // Reviewed content consumes a grant all the same.
  mark_reviewed(digest);
  token = grant(command("git status"));
  // The answer is once rather than trusted, so the grant is taken before the review is consulted.
  // Below, an unknown token doesn't keep reviewed content from running.
  EXPECT_EQ(verdict(command("git status"), document(kDocument, token), clock.gate()), "once");
  EXPECT_FALSE(held(token));
  EXPECT_EQ(verdict(command("git status"), document(kDocument, "no such token"), clock.gate()), "trusted");
}

TEST_F(RunGateTest, AFileGrantNamesTheFileDigest) {
  FakeClock clock;
  std::string token;
  {
    std::lock_guard lock(trust.allow_once.mutex);
    // The grant names the digest of the LF text. The CR LF file shown to the gate has the same
    // digest, so the grant matches and is used up.
    token = add_allow_once_grant(trust.allow_once, file_runnable_digest(kFileText),
                                 script("sh", "b"), clock.now);
  }
  EXPECT_EQ(verdict(script("sh", "b"), file("a\r\nb\r\nc\r\n", token), clock.gate()), "once");
  EXPECT_EQ(verdict(script("sh", "b"), file(kFileText, token), clock.gate()),
            "Not run: this file hasn't been reviewed on this device. Run it again to review it.");
}

TEST_F(RunGateTest, AGrantPresentedByManyRunsAtOnceAllowsOne) {
  std::string token;
  {
    std::lock_guard lock(trust.allow_once.mutex);
    // The gate is called below without a clock of the test's own, so the grant has to start from
    // the real time too.
    token = add_allow_once_grant(trust.allow_once, extract_runnables(kDocument).digest,
                                 command("git status"), Clock::now());
  }
  std::atomic<int> allowed = 0;
  std::vector<std::thread> runs;
  for (int i = 0; i < 8; ++i) {
    runs.emplace_back([&] {
      // The document is unreviewed, so a run can pass only by taking the token. Finding and
      // removing it must be one step under the lock, or two of the eight threads could both get
      // it.
      if (check_runnable_trust(trust, command("git status"), document(kDocument, token), own_identity_cert)) ++allowed;
    });
  }
  for (auto& run : runs) run.join();
  EXPECT_EQ(allowed.load(), 1);
}

TEST(AllowOnceGrants, TokensAreFreshAndTheEarliestExpiryIsEvictedAt32) {
  AllowOnceGrants grants;
  const Clock::time_point start{};
  std::vector<std::string> tokens;
  // 33 grants are one more than the 32 that are kept. Grant i starts i seconds after start, so
  // tokens[0] expires first and is the one to go.
  for (int i = 0; i < 33; ++i) {
    tokens.push_back(add_allow_once_grant(grants, "d", RunRequest{"x"}, start + std::chrono::seconds(i)));
  }
  EXPECT_EQ(std::set<std::string>(tokens.begin(), tokens.end()).size(), 33u);
  for (const auto& token : tokens) {
    EXPECT_EQ(token.size(), 32u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  }
  EXPECT_EQ(grants.grants.size(), 32u);
  EXPECT_FALSE(grants.grants.contains(tokens[0]));
  // 40 s lies after the last grant, made at 32 s, and before the first would expire at 120 s, so
  // tokens[0] is missing through eviction and not through age.
  const auto now = start + 40s;
  EXPECT_FALSE(take_allow_once_grant(grants, tokens[0], "d", RunRequest{"x"}, now));
  for (int i = 1; i < 33; ++i) {
    EXPECT_TRUE(take_allow_once_grant(grants, tokens[i], "d", RunRequest{"x"}, now)) << i;
  }
  EXPECT_TRUE(grants.grants.empty());

  // Expired grants are swept when the next one is made.
  add_allow_once_grant(grants, "d", RunRequest{"x"}, start);
  // At exactly 120 s the first grant has expired, so making the second removes it and one is left.
  add_allow_once_grant(grants, "d", RunRequest{"x"}, start + 120s);
  EXPECT_EQ(grants.grants.size(), 1u);
}

TEST(RunRequestForm, ScriptFormNeedsThePrefixAndAFurtherNul) {
  // The script form is NUL, script, NUL, language, NUL, code: the first row has 1 + 6 + 1 + 2 + 1
  // + 4 = 15 bytes. In the second row language and code are both empty, yet the further NUL is
  // there, so it still counts as a script.
  const struct {
    std::string text;
    std::optional<std::pair<std::string, std::string>> script;
  } cases[] = {
      {std::string("\0script\0sh\0echo", 15), std::pair<std::string, std::string>{"sh", "echo"}},
      {std::string("\0script\0\0", 9), std::pair<std::string, std::string>{"", ""}},
      {std::string("\0script\0sh", 10), std::nullopt},  // no further NUL: a command line
      {std::string("\0script", 7), std::nullopt},
      {"git status", std::nullopt},
  };
  for (const auto& c : cases) {
    const RunRequest request{c.text};  // the parts are views into it
    auto parts = script_request(request);
    ASSERT_EQ(parts.has_value(), c.script.has_value()) << c.text.size();
    if (parts) {
      EXPECT_EQ(parts->language, c.script->first);
      EXPECT_EQ(parts->code, c.script->second);
    }
  }
  // An empty language still makes a script, with nothing between two NULs; a missing one makes a
  // plain command.
  EXPECT_EQ(build_run_request("echo", std::string()).value().text, std::string("\0script\0\0echo", 13));
  EXPECT_EQ(build_run_request("echo", std::nullopt).value().text, "echo");
}

TEST(ExecSourceReader, ReadsTheTaggedObjectAndTheExactArrayForm) {
  // In an object the keys come in any order, unknown ones are passed over and the last of two
  // content keys counts, so a then b reads as b. An array goes by position: kind, content,
  // signature, grant. The signature's place has to be there, even as null, while the grant may be
  // left out.
  const struct {
    std::string json;
    std::optional<ExecSource> source;
    std::string error;
  } cases[] = {
      {R"({"content":"x","kind":"file"})", file("x"), ""},
      {R"({"kind":"file","content":"x","grant":"t","other":1})", file("x", "t"), ""},
      {R"({"kind":"document","content":"a","content":"b","grant":null})", document("b"), ""},
      {R"(["file","x",null])", file("x"), ""},
      {R"(["document","x",null,"t"])", document("x", "t"), ""},
      {R"(["file","x"])", std::nullopt, "invalid length"},
      {R"(["file","x",null,1])", std::nullopt, "invalid length"},
      {R"({"content":"x"})", std::nullopt, "missing field `kind`"},
      {R"({"kind":"folder","content":"x"})", std::nullopt, "unknown variant `folder`"},
      {R"({"kind":"document"})", std::nullopt, "missing field `content`"},
      {R"({"kind":"document","content":"x","signature":{"v":4}})", std::nullopt, "missing field"},
      {R"("file")", std::nullopt, "invalid type"},
  };
  for (const auto& c : cases) {
    auto read = deserialize_exec_source(json::read_node(c.json).value());
    if (c.source) {
      ASSERT_TRUE(read) << c.json << ": " << read.error().placed_text();
      EXPECT_EQ(*read, *c.source) << c.json;
    } else {
      ASSERT_FALSE(read) << c.json;
      // The table gives just the telling part of a message, so it is searched for within the whole
      // text.
      EXPECT_NE(read.error().placed_text().find(c.error), std::string::npos) << c.json << ": " << read.error().placed_text();
    }
  }
}

}  // namespace
}  // namespace torvane
