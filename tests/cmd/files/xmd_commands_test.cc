/*
 * Checks saving and reading xmd documents, first through the functions and then through the app's
 * commands. A save turns a request into text plus an optional trust block. When signing, it makes
 * a new block from the signer and records the digest of the document's runnable code in the trust
 * store; otherwise it keeps the block it was given only while that still matches the document.
 * Reading drops a block that doesn't match and says why. Tests that need a real identity call
 * create_identity first, the others use a placeholder signer.
 */
#include "cmd/files/xmd_commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/identity/identity_create.h"
#include "cmd/identity/identity_fixture.h"
#include "cmd/identity/identity_signer.h"
#include "cmd/trust/runnables.h"
#include "cmd/trust/trust_state.h"
#include "support/app_fixture.h"
#include "util/json_write.h"

namespace torvane {
namespace {

using json::Value;

Value parse(std::string_view text) { return json::read_value(text).value(); }

// The run=inline fence gives extract_runnables something to find, so signing this content leaves a
// mark in the trust store. Tests about marks depend on that.
const std::string kRunnable = "# Doc\n\n```sh {run=inline}\necho hi\n```\n";

// Requests carry lists as JSON nodes, while document_hash and write_xmd_at take generic values.
// list_of and values_of convert between the two, so expected results can be computed from the
// request itself.
json::ValueList list_of(std::vector<Value> values) { return json::ValueList{json::node_from_value(Value(std::move(values)))}; }
std::vector<Value> values_of(const json::ValueList& list) {
  return json::value_from_node(list.array).get<std::vector<Value>>();
}

// Every part of the document is filled, so that a test can change any one of them and see the
// effect. Signing and the trust block are left at their defaults for each test to set.
XmdSaveRequest request_for(std::string content = kRunnable) {
  XmdSaveRequest request;
  request.title = "T";
  request.content = std::move(content);
  request.threads = list_of({parse(R"({"id":"t1","messages":[]})")});
  request.highlights = list_of({parse(R"({"from":1,"to":2})")});
  request.images = {{"a.png", "data:image/png;base64,AA=="}};
  request.history = list_of({parse(R"({"at":1,"content":"old"})")});
  return request;
}

// A signer whose chain and signature are placeholders: enough where nothing verifies.
class PlaceholderSigner final : public CommandsSigner {
 public:
  // With sign_fails set the chain is still given and only the signature fails, which tests an
  // error after the signer was obtained.
  explicit PlaceholderSigner(bool sign_fails) : sign_fails_(sign_fails) {}
  Result<std::vector<std::string>> chain_der() const override { return std::vector<std::string>{"c"}; }
  Result<std::string> sign(std::string_view) const override {
    if (sign_fails_) return fail("the key refused to sign");
    return std::string("s");
  }

 private:
  bool sign_fails_;
};

SignerSource placeholder(bool sign_fails) {
  // The flag is captured by value because the source is called after placeholder has returned.
  // Each call makes a new signer.
  return [sign_fails]() -> Result<std::unique_ptr<CommandsSigner>> {
    return std::make_unique<PlaceholderSigner>(sign_fails);
  };
}

class XmdCommandsTest : public testing::IdentityTest {
 protected:
  SignerSource signer_of_identity() {
    // The identity is looked up when the source is called, not here, so a missing identity shows
    // up as an error of the save. The source holds this and must not outlive the fixture.
    return [this] { return require_identity_signer(identity); };
  }
  void create_identity() {
    auto created = identity_create_body("Tester", "", "");
    ASSERT_TRUE(created) << created.error().message;
    ASSERT_TRUE(store_signing_identity(identity, std::move(*created)));
  }
  std::size_t marks() { return snapshot_trust_store(trust).trusted_digests.size(); }

  TrustState trust{data_folder()};
};

TEST_F(XmdCommandsTest, SignedSaveReadsBackWithItsBlock) {
  create_identity();
  XmdSaveRequest request = request_for();
  request.sign = SignDocument::Yes;
  // Not a valid block on purpose: a signing save must replace whatever trust value the request
  // brings, without failing on it.
  request.trust = parse(R"("ignored when signing")");
  auto saved = serialize_xmd(trust, request, signer_of_identity());
  ASSERT_TRUE(saved) << saved.error().message;
  ASSERT_TRUE(saved->trust);
  const Value& block = *saved->trust;
  std::vector<std::string> keys;
  for (const auto& [key, value] : block.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"chain", "digest", "document", "signature", "v"}));
  EXPECT_EQ(block["v"], 4);
  // The two hashes cover different things: "document" covers title, content, threads, highlights,
  // images and history, while "digest" covers just the runnable code in the content.
  EXPECT_EQ(block["document"], document_hash(request.title, request.content, values_of(request.threads),
                                             values_of(request.highlights), request.images,
                                             values_of(request.history)));
  EXPECT_EQ(block["digest"], extract_runnables(kRunnable).digest);
  // The block in the text must be the one in the reply, byte for byte, and stand directly before
  // the history.
  EXPECT_NE(saved->data.find(",\"trust\":" + json::write_compact(block) + ",\"history\":"),
            std::string::npos);

  auto document = parse_xmd(saved->data);
  ASSERT_TRUE(document) << document.error().message;
  EXPECT_EQ(document->trust, block);
  EXPECT_EQ(document->trust_problem, std::nullopt);
}

TEST_F(XmdCommandsTest, TheReplyHoldsTheSameTextAsTheSave) {
  // Quotes, backslashes, a tab, a control character and characters of two and three bytes repeat
  // past 100,000 bytes. The reply escapes the document once more as a JSON string, so an error in
  // either layer of escaping, or a character split between pieces, would change the text.
  std::string content;
  while (content.size() < 100'000) content += "line \"q\" \\ \t\x01 caf\xC3\xA9 \xE6\x97\xA5\n";
  XmdSaveRequest request = request_for(content);
  auto reply = serialize_xmd_json(trust, request, placeholder(false));
  ASSERT_TRUE(reply) << reply.error().message;
  const Value value = parse(*reply);
  ASSERT_TRUE(value.contains("data") && value.contains("trust")) << reply->substr(0, 200);
  EXPECT_EQ(value["trust"], nullptr);
  // The same text as written in one piece, at the moment the reply stamped.
  const std::string data = value["data"];
  // The 13 is the length of "created_at": with its quotes and colon, so stamp is the offset of the
  // first digit. The time is read back from the reply because a second save could get a different
  // one.
  const std::size_t stamp = data.find("\"created_at\":") + 13;
  const std::uint64_t created_at = std::stoull(data.substr(stamp, data.find_first_not_of("0123456789", stamp) - stamp));
  // Compared inside EXPECT_TRUE so that a mismatch doesn't print two texts of over 100,000 bytes.
  EXPECT_TRUE(data == write_xmd_at(request.title, request.content, values_of(request.threads),
                                   values_of(request.highlights), request.images, std::nullopt,
                                   values_of(request.history), created_at));
}

TEST_F(XmdCommandsTest, UnsignedSaveKeepsABlockOnlyWhileItStillBelongs) {
  create_identity();
  XmdSaveRequest signing = request_for();
  signing.sign = SignDocument::Yes;
  auto signed_save = serialize_xmd(trust, signing, signer_of_identity());
  ASSERT_TRUE(signed_save) << signed_save.error().message;
  auto read = parse_xmd(signed_save->data);
  ASSERT_TRUE(read && read->trust);

  XmdSaveRequest unchanged = request_for();
  unchanged.trust = read->trust;
  // This signer refuses to sign, so a save that succeeds with a block must have kept the old one
  // rather than made a new one.
  auto kept = serialize_xmd(trust, unchanged, placeholder(true));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->trust, read->trust);
  EXPECT_NE(kept->data.find("\"trust\":"), std::string::npos);

  // The first six changes alter something the document hash covers. The last two leave the
  // document as it was and spoil the block itself. In all of them the save must succeed and only
  // the block is dropped.
  const struct {
    const char* change;
    std::function<void(XmdSaveRequest&)> apply;
  } changes[] = {
      {"title", [](XmdSaveRequest& r) { r.title = "T2"; }},
      {"content", [](XmdSaveRequest& r) { r.content += "more\n"; }},
      {"thread", [](XmdSaveRequest& r) { r.threads = list_of({parse(R"({"id":"t2","messages":[]})")}); }},
      {"highlight", [](XmdSaveRequest& r) { r.highlights = json::ValueList(); }},
      {"image", [](XmdSaveRequest& r) { r.images["b.png"] = "x"; }},
      {"history", [](XmdSaveRequest& r) { r.history = list_of({parse(R"({"at":1,"content":"old"})"), parse("{}")}); }},
      {"not a block", [](XmdSaveRequest& r) { r.trust = parse(R"("signed")"); }},
      {"block without chain", [](XmdSaveRequest& r) { r.trust->erase("chain"); }},
  };
  for (const auto& c : changes) {
    // Each case starts from a fresh copy, so one change can't hide the effect of the next.
    XmdSaveRequest changed = unchanged;
    c.apply(changed);
    auto saved = serialize_xmd(trust, changed, placeholder(true));
    ASSERT_TRUE(saved) << c.change;
    EXPECT_EQ(saved->trust, std::nullopt) << c.change;
    EXPECT_EQ(saved->data.find("\"trust\""), std::string::npos) << c.change;
  }
}

TEST_F(XmdCommandsTest, ReadingAChangedDocumentNamesTheChange) {
  create_identity();
  XmdSaveRequest request = request_for();
  request.sign = SignDocument::Yes;
  auto saved = serialize_xmd(trust, request, signer_of_identity());
  ASSERT_TRUE(saved);
  // Both edits are made in the saved text, leaving the block as signed. Neither touches the
  // runnable code, so the block's digest still matches, and it is the document hash that must
  // reveal the change.
  for (const auto& [from, to] : {std::pair{"\"title\":\"T\"", "\"title\":\"U\""},
                                 std::pair{"\"id\":\"t1\"", "\"id\":\"t9\""}}) {
    std::string text = saved->data;
    text.replace(text.find(from), std::string_view(from).size(), to);
    auto document = parse_xmd(text);
    ASSERT_TRUE(document);
    EXPECT_EQ(document->trust, std::nullopt) << to;
    EXPECT_EQ(document->trust_problem,
              "This document was changed after it was signed, so its signature doesn't count.")
        << to;
  }
}

TEST_F(XmdCommandsTest, SigningRecordsTheCommandsOnceAndOnlyWhenThereAreAny) {
  // Without runnable code the document still gets its block, but there is no digest to trust and
  // the store stays empty.
  XmdSaveRequest plain = request_for("no code to run\n");
  plain.sign = SignDocument::Yes;
  auto saved_plain = serialize_xmd(trust, plain, placeholder(false));
  ASSERT_TRUE(saved_plain) << saved_plain.error().message;
  EXPECT_TRUE(saved_plain->trust);
  EXPECT_EQ(marks(), 0u);

  XmdSaveRequest runnable = request_for();
  runnable.sign = SignDocument::Yes;
  ASSERT_TRUE(serialize_xmd(trust, runnable, placeholder(false)));
  const TrustStore after_first = snapshot_trust_store(trust);
  EXPECT_TRUE(has_device_mark(after_first, extract_runnables(kRunnable).digest));
  ASSERT_TRUE(serialize_xmd(trust, runnable, placeholder(false)));
  // The whole store is compared, not just the number of marks, so a second signing of the same
  // commands may not alter the existing entry either.
  EXPECT_EQ(snapshot_trust_store(trust), after_first);
}

TEST_F(XmdCommandsTest, ASigningFailureProducesNoTextAndRecordsNothing) {
  XmdSaveRequest request = request_for();
  request.sign = SignDocument::Yes;
  // A failed signing must end the save and not fall back on the block in the request.
  request.trust = parse(R"({"v":4})");

  // No identity was created, so the source itself fails before there is a signer. The placeholder
  // below fails one step later, in sign.
  auto no_identity = serialize_xmd(trust, request, signer_of_identity());
  ASSERT_FALSE(no_identity);
  EXPECT_EQ(no_identity.error().message, "Set up your signing certificate in Settings \u2192 Trust & Signing first.");

  auto refused = serialize_xmd(trust, request, placeholder(true));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "the key refused to sign");
  // The content has runnable code, so a mark recorded before the signature succeeded would show up
  // here.
  EXPECT_EQ(marks(), 0u);
}

TEST_F(XmdCommandsTest, ATrustStoreThatCannotBeSavedEndsTheSave) {
  // The store is loaded first; then a folder takes trust.json's place, so it cannot be
  // written, even by root.
  snapshot_trust_store(trust);
  // Removing a file that doesn't exist is no error, so this works whether or not loading the store
  // wrote one.
  std::filesystem::remove(data_dir() / "trust.json");
  std::filesystem::create_directory(data_dir() / "trust.json");
  XmdSaveRequest request = request_for();
  request.sign = SignDocument::Yes;
  auto saved = serialize_xmd(trust, request, placeholder(false));
  ASSERT_FALSE(saved);
  // The store's write fails first, and its answer is the save's.
  EXPECT_EQ(saved.error().message, "Is a directory (os error 21)");
  // The mark must not stay behind in the state either: commands count as trusted only if the store
  // could be saved.
  EXPECT_EQ(marks(), 0u);
}

class XmdDispatchTest : public XmdCommandsTest {
 protected:
  // The app uses the fixture's own data folder and key store, so an identity made by
  // create_identity is the one its commands sign with.
  testing::AppFixture app{data_folder(), fake_store()};
};

TEST_F(XmdDispatchTest, RefusesArgumentsOfTheWrongShape) {
  // Each case has one fault, and the reply must name the argument at fault. Most leave out trust,
  // history and sign, which is not an error because those are optional. The last has the right
  // shape and fails later, when the text is read as a document.
  const struct {
    const char* command;
    const char* args;
    const char* reply;
  } cases[] = {
      {"serialize_xmd", R"({"content":"","threads":[],"highlights":[],"images":{}})",
       "error: invalid args `title` for command `serialize_xmd`: command serialize_xmd missing "
       "required key title"},
      {"serialize_xmd", R"({"title":"T","content":"","threads":null,"highlights":[],"images":{}})",
       "error: invalid args `threads` for command `serialize_xmd`: invalid type: null, expected "
       "a sequence"},
      {"serialize_xmd", R"({"title":"T","content":"","threads":[],"highlights":[],"images":{"a":1}})",
       "error: invalid args `images` for command `serialize_xmd`: invalid type: integer `1`, "
       "expected a string"},
      {"serialize_xmd",
       R"({"title":"T","content":"","threads":[],"highlights":[],"images":{},"sign":"yes"})",
       "error: invalid args `sign` for command `serialize_xmd`: invalid type: string \"yes\", "
       "expected a boolean"},
      {"deserialize_xmd", R"({})",
       "error: invalid args `raw` for command `deserialize_xmd`: command deserialize_xmd missing "
       "required key raw"},
      {"deserialize_xmd", R"({"raw":"# plain Markdown"})", "error: Not an xmd file"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app.call(c.command, c.args), c.reply) << c.args;
  }
}

TEST_F(XmdDispatchTest, NoHistoryNullHistoryAndEmptyHistoryWriteTheSameDocument) {
  create_identity();
  std::vector<Value> documents;
  // The first variant leaves the key out altogether. In all three the text must not contain the
  // word history, and the signed hash must equal that of an empty list.
  for (const char* history : {"", R"(,"history":null)", R"(,"history":[])"}) {
    const std::string args =
        std::string(R"({"title":"T","content":"x","threads":[],"highlights":[],"images":{})") +
        history + R"(,"sign":true})";
    const std::string reply = app.call("serialize_xmd", args.c_str());
    ASSERT_TRUE(reply.starts_with("ok: ")) << reply;
    const Value saved = parse(reply.substr(4));
    EXPECT_EQ(saved["data"].get<std::string>().find("history"), std::string::npos) << history;
    documents.push_back(saved["trust"]["document"]);
  }
  EXPECT_EQ(documents[0], document_hash("T", "x", {}, {}, {}, {}));
  EXPECT_EQ(documents[1], documents[0]);
  EXPECT_EQ(documents[2], documents[0]);
}

// The driver hands its lines' arguments on as a tree: keys in their written order, a key named
// twice, numbers of every kind. The document and its hash are those of the generic values.
TEST_F(XmdDispatchTest, ATreeBodyWritesTheDocumentOfItsGenericValues) {
  create_identity();
  const char* args =
      R"({"title":"T","content":"x","threads":[{"z":1,"a":{"y":[-1,2.5,1e300,"q\"\n"],"b":null},"a":{"k":true}},)"
      R"({}],"highlights":[[],{"to":2,"from":1,"from":0}],"images":{},"history":[{"b":1,"a":2}],"sign":true})";
  std::vector<Value> replies;
  // The same arguments go in once as a generic value, which has already merged repeated keys, and
  // once as a node tree, which still holds them as written.
  for (Body body : {Body(parse(args)), Body(*json::read_node(args))}) {
    const std::string reply = app.call("serialize_xmd", std::move(body));
    ASSERT_TRUE(reply.starts_with("ok: ")) << reply;
    replies.push_back(parse(reply.substr(4)));
  }
  // The later of two equal keys wins and keys are written in sorted order: the first thread keeps
  // {"k":true} for "a" and puts it before "z", and "from":1 gives way to "from":0.
  const std::string head = R"("threads":[{"a":{"k":true},"z":1},{}],"highlights":[[],{"from":0,"to":2}],)";
  for (const Value& reply : replies) {
    EXPECT_NE(reply["data"].get<std::string>().find(head), std::string::npos) << reply["data"];
  }
  EXPECT_EQ(replies[1]["trust"]["document"], replies[0]["trust"]["document"]);
  // The expected hash is computed from the generic values, independently of both replies, so the
  // two can't agree on a wrong result.
  const Value generic = parse(args);
  const auto list = [&](const char* key) { return generic[key].get<std::vector<Value>>(); };
  EXPECT_EQ(replies[0]["trust"]["document"],
            document_hash("T", "x", list("threads"), list("highlights"), {}, list("history")));
}

TEST_F(XmdDispatchTest, DeserializeRepliesWithTheDocumentKeysInOrder) {
  const std::string saved = app.call(
      "serialize_xmd",
      R"({"title":"T","content":"Hi","threads":[{"to":2,"from":1}],"highlights":[],)"
      R"("images":{"a":"b"},"trust":"stale","history":[{"at":1}]})");
  // The reply starts with data and ends with trust. The string "stale" is not a block, so an
  // unsigned save drops it and answers null.
  ASSERT_EQ(saved.substr(0, 12), "ok: {\"data\":") << saved;
  EXPECT_TRUE(saved.ends_with(",\"trust\":null}")) << saved;
  const std::string data = parse(saved.substr(4))["data"];
  // The document is sent as a JSON string, so its quotes and line feeds have to be escaped again.
  const std::string raw = json::write_compact(Value{{"raw", data}});
  EXPECT_EQ(app.call("deserialize_xmd", Body(parse(raw))),
            R"(ok: {"title":"T","content":"Hi","threads":[{"from":1,"to":2}],"highlights":[],)"
            R"("images":{"a":"b"},"trust":null,"history":[{"at":1}],"trust_problem":null})");
  // The header has just a title and a trust value that is no block. The other parts must come back
  // empty, and the unknown signature is reported in trust_problem without stopping the document
  // from opening.
  const std::string stale = "---xmd---\n{\"title\":\"T\",\"trust\":7}\n---content---\n";
  EXPECT_EQ(app.call("deserialize_xmd", Body(Value{{"raw", stale}})),
            "ok: {\"title\":\"T\",\"content\":\"\",\"threads\":[],\"highlights\":[],\"images\":{},"
            "\"trust\":null,\"history\":[],\"trust_problem\":\""
            "This document's signature is in a format Torvane doesn't know, so it doesn't count.\"}");
}

}  // namespace
}  // namespace torvane
