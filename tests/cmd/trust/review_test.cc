/*
 * Drives the trust commands by name through the app fixture and asks the run gate about the
 * result, both working on the trust state in app.app.trust. A typical test checks some content to
 * learn its digest, hands the digest back to record a review or to get an allow-once token, then
 * checks again or presents the token to the gate. The digest ties the request to what was shown: a
 * stale one is refused with kChanged.
 */
#include "cmd/trust/review.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "cmd/trust/trust_fixtures.h"
#include "cmd/trust/trusted_certs.h"
#include "support/app_fixture.h"
#include "util/json.h"

namespace torvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kDocument = "# Ops\n\n```sh {run=inline}\nuptime\n```\n\n```python {run=script}\nprint(3)\n```\n";
const std::string kChanged = "The commands changed while you were reviewing them. Review them again.";

class ReviewTest : public testing::TrustDeviceTest {
 protected:
  std::string call(const std::string& name, json::Value args) { return app.call(name, Body(std::move(args))); }
  // The reply is text: substr(4) drops the four characters of "ok: " and the rest is read as JSON.
  json::Value check(const std::string& content) {
    const std::string reply = call("trust_check", {{"content", content}});
    EXPECT_TRUE(reply.starts_with("ok: ")) << reply;
    return json::read_value(reply.substr(4)).value();
  }
  json::Value check_file(const std::string& content, const std::string& language = "sh") {
    const std::string reply = call("trust_check_file", {{"content", content}, {"language", language}});
    EXPECT_TRUE(reply.starts_with("ok: ")) << reply;
    return json::read_value(reply.substr(4)).value();
  }
  // The token of a successful allow-once reply.
  static std::string token_of(const std::string& reply) {
    EXPECT_TRUE(reply.starts_with("ok: \"")) << reply;
    return json::read_value(reply.substr(4)).value().get<std::string>();
  }
  // Asks the gate with the state the commands changed, so a token from a reply can be presented
  // here. Gives the refusal's text or the kind of allowance.
  std::string gate(const RunRequest& request, ExecSource source) {
    auto allowed = check_runnable_trust(app.app.trust, request, source, own_identity_cert);
    if (!allowed) return allowed.error().message;
    return *allowed == RunAllowance::Once ? "once" : "trusted";
  }
  // A save puts a new file in place by rename, so an unchanged inode shows that nothing was
  // written. Gives 0 if stat fails.
  ino_t trust_file_inode() const {
    struct stat info {};
    return ::stat(trust_file().c_str(), &info) == 0 ? info.st_ino : 0;
  }

  testing::AppFixture app{data_folder()};
};

TEST_F(ReviewTest, ARecordedReviewTrustsTheSameContentAnywhere) {
  const std::string digest = check(kDocument)["digest"];
  EXPECT_EQ(check(kDocument)["state"], "untrusted");

  // A digest that isn't the content's own is refused and the matching one accepted. The later call
  // without a digest shows that it is optional here.
  EXPECT_EQ(call("trust_record", {{"content", kDocument}, {"expectedDigest", std::string(64, '0')}}), "error: " + kChanged);
  EXPECT_EQ(call("trust_record", {{"content", kDocument}, {"expectedDigest", digest}}), "ok: null");
  const ino_t written = trust_file_inode();
  EXPECT_EQ(call("trust_record", {{"content", kDocument}}), "ok: null");
  EXPECT_EQ(trust_file_inode(), written);  // the second record wrote nothing

  // The added line is prose, so the digest stays the same and the review still applies. The two
  // records of one digest count as one document.
  const json::Value elsewhere = check("Another note with other prose\n" + kDocument);
  EXPECT_EQ(elsewhere["state"], "trusted");
  EXPECT_EQ(elsewhere["source"], "local");
  EXPECT_EQ(elsewhere["reason"], nullptr);
  EXPECT_EQ(json::read_value(trust_overview(app.app.trust)).value()["trusted_document_count"], 1);
}

TEST_F(ReviewTest, ContentWithoutRunnablesIsNotRecorded) {
  const std::string prose = "Nothing to run here.\n";
  // The digest is compared even though there is nothing to record. Without one the call succeeds
  // but leaves no trust file behind.
  EXPECT_EQ(call("trust_record", {{"content", prose}, {"expectedDigest", "stale"}}), "error: " + kChanged);
  EXPECT_EQ(call("trust_record", {{"content", prose}}), "ok: null");
  EXPECT_FALSE(fs::exists(trust_file()));
  EXPECT_EQ(check(prose)["state"], "no_commands");
}

TEST_F(ReviewTest, AFileIsOneScriptJudgedByItsMarkAlone) {
  const json::Value crlf = check_file("echo a\r\necho b\r\n", "bash");
  const json::Value lf = check_file("echo a\necho b\n", "zsh");
  // CR LF and LF text give one digest, and so do bash and zsh: neither line ends nor language are
  // part of what is reviewed.
  EXPECT_EQ(crlf["digest"], lf["digest"]);
  EXPECT_EQ(crlf["scripts"], json::read_value(R"([{"language":"bash","code":"echo a\necho b\n"}])").value());
  EXPECT_EQ(crlf["state"], "untrusted");
  EXPECT_EQ(crlf["reason"], "You haven't trusted this file, as it is now, on this device.");
  EXPECT_EQ(crlf["commands"], json::Value::array());

  EXPECT_EQ(call("trust_record_file", {{"content", "echo a\necho b\n"}}),
            "error: invalid args `expectedDigest` for command `trust_record_file`: command trust_record_file "
            "missing required key expectedDigest");
  // The digest belongs to the two-line file, so this one-line content doesn't match. The next call
  // passes because its CR LF text has the LF digest.
  EXPECT_EQ(call("trust_record_file", {{"content", "echo a\n"}, {"expectedDigest", lf["digest"]}}), "error: " + kChanged);
  EXPECT_EQ(call("trust_record_file", {{"content", "echo a\r\necho b\r\n"}, {"expectedDigest", lf["digest"]}}), "ok: null");
  const json::Value reviewed = check_file("echo a\necho b\n", "python");  // the language plays no part
  EXPECT_EQ(reviewed["state"], "trusted");
  EXPECT_EQ(reviewed["source"], "local");
  EXPECT_EQ(reviewed["reason"], nullptr);

  // White space only: nothing to run, yet recordable with the digest it reported.
  const std::string blank = " \n\t\n";
  const json::Value empty = check_file(blank);
  EXPECT_EQ(empty["state"], "no_commands");
  EXPECT_EQ(empty["scripts"], json::Value::array());
  EXPECT_EQ(call("trust_record_file", {{"content", blank}, {"expectedDigest", empty["digest"]}}), "ok: null");
  EXPECT_EQ(json::read_value(trust_overview(app.app.trust)).value()["trusted_document_count"], 2);

  EXPECT_EQ(check_file("x\u200by\n")["has_hidden_chars"], true);
}

TEST_F(ReviewTest, AllowOnceGivesOneRunOfWhatWasShown) {
  const std::string digest = check(kDocument)["digest"];
  const std::string not_a_command =
      "error: Not run: this line isn't one of the document's commands (a line of a code block set to Inline).";
  // The first row has two faults, a command the document lacks and a stale digest, and the reply
  // names the command: it is looked up before the digests are compared. Strings with a NUL are
  // given their length, 7 for up, NUL, time, or they would end at the NUL.
  const struct {
    std::string name;
    json::Value args;
    std::string reply;
  } refusals[] = {
      {"not part of the document, digest stale too",
       {{"content", kDocument}, {"expectedDigest", "stale"}, {"cmd", "rm -rf /"}}, not_a_command},
      {"a stale digest", {{"content", kDocument}, {"expectedDigest", "stale"}, {"cmd", "uptime"}}, "error: " + kChanged},
      {"NUL in the command", {{"content", kDocument}, {"expectedDigest", digest}, {"cmd", std::string("up\0time", 7)}},
       "error: Not run: the command contains a NUL character."},
      {"NUL in the language",
       {{"content", kDocument}, {"expectedDigest", digest}, {"cmd", "print(3)"}, {"script", std::string("py\0", 3)}},
       "error: Not run: the command contains a NUL character."},
      {"a script under another language",
       {{"content", kDocument}, {"expectedDigest", digest}, {"cmd", "print(3)"}, {"script", "ruby"}},
       "error: Not run: this isn't one of the document's scripts (a code block set to Script)."},
      {"an empty command", {{"content", kDocument}, {"expectedDigest", digest}, {"cmd", "  "}}, "error: Empty command."},
  };
  for (const auto& c : refusals) {
    EXPECT_EQ(call("trust_allow_once", c.args), c.reply) << c.name;
  }
  {
    // The grants are shared state behind this mutex. The block lets go of it before the calls
    // below, which add and take grants.
    std::lock_guard lock(app.app.trust.allow_once.mutex);
    EXPECT_TRUE(app.app.trust.allow_once.grants.empty());
  }

  const json::Value args{{"content", kDocument}, {"expectedDigest", digest}, {"cmd", "uptime"}, {"script", nullptr}};
  // Asking twice gives two separate grants, and each token pays for one run: its second use finds
  // no grant and no review.
  const std::string first = token_of(call("trust_allow_once", args));
  const std::string second = token_of(call("trust_allow_once", args));
  EXPECT_NE(first, second);
  EXPECT_EQ(check(kDocument)["state"], "untrusted");  // a grant is no review

  const RunRequest uptime = build_run_request("uptime", std::nullopt).value();
  const ExecSource source{ExecSourceKind::Document, kDocument, std::nullopt, std::nullopt};
  const std::string unreviewed =
      "Not run: this document's commands haven't been reviewed on this device. Run it again to review them.";
  for (const std::string& token : {first, second}) {
    ExecSource with_grant = source;
    with_grant.grant = token;
    EXPECT_EQ(gate(uptime, with_grant), "once");
    EXPECT_EQ(gate(uptime, with_grant), unreviewed);
  }

  // A grant is for one request, so the script needs its own, and the gate must be shown the same
  // language and code.
  const std::string script_token = token_of(call(
      "trust_allow_once", {{"content", kDocument}, {"expectedDigest", digest}, {"cmd", "print(3)"}, {"script", "python"}}));
  ExecSource with_grant = source;
  with_grant.grant = script_token;
  EXPECT_EQ(gate(build_run_request("print(3)", std::string("python")).value(), with_grant), "once");
}

TEST_F(ReviewTest, AllowOnceForAFileChecksItsLinesThenItsDigest) {
  const std::string file = "set -e\nmake\nmake install\n";
  const std::string digest = check_file(file)["digest"];
  // The first row has its lines out of order and a stale digest, and the reply names the lines, so
  // they are checked first. mak is refused as part of a line, while make and make install follow
  // each other in the file and pass together.
  const struct {
    std::string cmd;
    std::string expected_digest;
    std::string reply_start;
  } cases[] = {
      {"make install\nmake", "stale", "error: Not run: this isn't whole lines of the file as it is now."},
      {"mak", digest, "error: Not run: this isn't whole lines of the file as it is now."},
      {"make\u200b", digest, "error: Not run: the file contains hidden characters that change how code displays."},
      {"  ", digest, "error: Nothing to run."},
      {"make", "stale", "error: " + kChanged},
      {"make\nmake install", digest, "ok: \""},
  };
  for (const auto& c : cases) {
    const std::string reply = call("trust_allow_once_file", {{"content", file}, {"expectedDigest", c.expected_digest},
                                                             {"cmd", c.cmd}, {"script", "sh"}});
    // Compared by its start because a granted reply goes on with a token that differs from call to
    // call.
    EXPECT_TRUE(reply.starts_with(c.reply_start)) << c.cmd << ": " << reply;
  }
  EXPECT_TRUE(call("trust_allow_once_file", {{"content", file}, {"expectedDigest", digest}, {"cmd", "make"}})
                  .starts_with("error: invalid args `script` for command `trust_allow_once_file`"));
}

TEST_F(ReviewTest, AGrantFromAllowOnceLastsUnder120Seconds) {
  auto now = std::chrono::steady_clock::time_point{} + 5000h;
  // Reads now by reference, so adding to it moves the time for the grant and the gate alike.
  const GateClock clock{[&] { return now; }, {}};
  const std::string digest = extract_runnables(kDocument).digest;
  const RunRequest uptime = build_run_request("uptime", std::nullopt).value();
  // Each pass makes a grant at the current time and then waits: 119 s is still inside the
  // lifetime, 120 s is already outside. The document has no review, so an expired grant means
  // refusal.
  for (const auto& [wait, verdict] : {std::pair{119s, "once"}, std::pair{120s, "refused"}}) {
    const std::string token = trust_allow_once(app.app.trust, kDocument, digest, "uptime", std::nullopt, clock).value();
    now += wait;
    auto allowed = check_runnable_trust(
        app.app.trust, uptime, ExecSource{ExecSourceKind::Document, kDocument, std::nullopt, token},
        own_identity_cert, clock);
    EXPECT_EQ(allowed ? "once" : "refused", std::string(verdict)) << wait.count();
  }
}

TEST_F(ReviewTest, AFailedSaveIsTheReplyAndChangesNothing) {
  snapshot_trust_store(app.app.trust);  // loaded and written while the folder still works
  // A folder in the file's place: the write's rename over it fails, whoever runs the test.
  fs::remove(trust_file());
  fs::create_directory(trust_file());
  // The rename of a file over a directory fails with EISDIR, 21 on Linux, and the command passes
  // that on as its reply.
  EXPECT_EQ(call("trust_record", {{"content", kDocument}}), "error: Is a directory (os error 21)");
  EXPECT_EQ(call("trust_record_file", {{"content", "x"}, {"expectedDigest", file_runnable_digest("x")}}),
            "error: Is a directory (os error 21)");
  // The state in memory must not run ahead of the file: content whose save failed stays untrusted
  // in the running app.
  EXPECT_EQ(check(kDocument)["state"], "untrusted");
  EXPECT_EQ(check_file("x")["state"], "untrusted");
}

}  // namespace
}  // namespace torvane
