// What every route answers, against what the served description declares for it: each route is
// sent the cause of each answer it can give (its success built from its row alone, no token, an
// unreadable head, a target or head too large, a transfer coding it cannot undo, a missing note,
// a stale If-Match, a current If-None-Match, a failing store, a body that stops), and each
// status must be one the document lists for that route, and each listed one must come.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cmd/etapi/agent_fixture.h"
#include "cmd/etapi/server/etapi_app.h"
#include "util/json.h"

namespace torvane::etapi {
namespace {

// A note's text holding every word a body built from the rows names (a highlight's "text", a
// worklog's "quote").
constexpr const char* kContent = "title text quote body\nsecond line";

class RouteAnswers : public testing::AgentFixture {
 protected:
  void configure(EtapiServerOptions& options) override {
    ConnectionTimes times;
    times.body_idle = std::chrono::seconds(1);
    options.http.hooks.times = times;
  }

  // One note per route, each in the group "from" with the worklog "w1", so that no route's
  // success (a delete, a move) changes what another is sent.
  void write_notes(std::size_t count) {
    json::Value index = json::Value::array();
    for (std::size_t i = 0; i < count; ++i) {
      const std::string id = "n" + std::to_string(i);
      index.push_back(entry(id, "T", "", {{"group", "from"}}));
      json::Value note = {{"title", "T"}, {"content", kContent}};
      note["threads"] = json::Value::array({{{"id", "w1"}, {"selected_text", "quote"}, {"messages", json::Value::array()}}});
      write(tab(id), json::write_compact(note));
    }
    write_index(index);
  }

  // A value of the parameter's type, or its example: a text is the parameter's own name.
  static json::Value value_for(const RouteParam& param) {
    switch (param.type) {
      case ParamType::Integer: return 1;
      case ParamType::Boolean: return true;
      case ParamType::Array: return json::Value::array();
      case ParamType::Object: return json::Value::object();
      case ParamType::String: break;
    }
    return std::string(param.name.empty() ? "text" : param.name);
  }

  struct Built {
    std::string target;
    std::string headers;  // whole lines
    std::string body;
  };
  // The request the row alone describes: its path with the route's note, its required query
  // parameters and its body's required members (or the whole body).
  static Built build(const EtapiRouteRow& row, const std::string& id) {
    Built out;
    std::string path(row.path_template);
    if (auto at = path.find("{id}"); at != std::string::npos) path.replace(at, 4, id);
    if (auto at = path.find("{wid}"); at != std::string::npos) path.replace(at, 5, "w1");
    std::string query;
    json::Value object = json::Value::object();
    std::optional<json::Value> whole;
    for (const RouteParam& param : row.params) {
      if (param.in == ParamIn::Query && param.required) {
        const json::Value value = value_for(param);
        query += (query.empty() ? "?" : "&") + std::string(param.name) + "=" +
                 (value.is_string() ? value.get<std::string>() : json::write_compact(value));
      }
      if (param.in != ParamIn::Body) continue;
      if (param.name.empty()) {
        whole = param.example.empty() ? value_for(param) : json::Value(std::string(param.example));
      } else if (param.required) {
        object[std::string(param.name)] = value_for(param);
      }
    }
    out.target = "/etapi" + path + query;
    if (row.body == BodyKind::Json) {
      out.headers = "Content-Type: application/json\r\n";
      out.body = json::write_compact(whole ? *whole : object);
    } else if (row.body == BodyKind::Raw) {
      out.headers = "Content-Type: text/x-pvx\r\n";
      out.body = whole && whole->is_string() ? whole->get<std::string>() : "";
    }
    return out;
  }

  std::string token_line() const { return std::string("Authorization: Bearer ") + testing::kAgentToken + "\r\n"; }

  // The status of one request sent whole over its own connection.
  int status_of(const EtapiRouteRow& row, const std::string& target, const std::string& lines, const std::string& body) {
    std::string bytes = std::string(http::to_string(row.method)) + " " + target + " HTTP/1.1\r\n" + lines;
    if (row.body != BodyKind::None) bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    bytes += "\r\n" + body;
    const auto reply = testing::exchange(port_, bytes);
    EXPECT_TRUE(reply) << bytes.substr(0, 200);
    return reply ? reply->status : 0;
  }

  // With a file where the tab folder should be, every write of a tab file fails.
  void break_store() {
    std::filesystem::rename(tabs(), data() / "tabs.away");
    write(tabs(), "not a folder");
  }
  void mend_store() {
    std::filesystem::remove(tabs());
    std::filesystem::rename(data() / "tabs.away", tabs());
  }
};

TEST_F(RouteAnswers, EveryStatusEachRouteAnswersIsTheOneItsDescriptionDeclares) {
  const EtapiRouteRows rows = etapi_route_rows();
  write_notes(rows.size());
  const auto served = json::read_value(get("/etapi/openapi.json").body);
  ASSERT_TRUE(served);
  const std::string host = "Host: 127.0.0.1\r\n";
  const std::string long_target = "/etapi/notes?" + std::string(20000, 'a');
  const std::string large_head = "X-Large: " + std::string(20000, 'b') + "\r\n";

  std::vector<std::future<int>> slow;  // the 408s, sent side by side
  std::vector<std::pair<std::size_t, std::set<int>*>> slow_into;
  std::map<std::size_t, std::set<int>> observed;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const EtapiRouteRow& row = rows[i];
    const std::string id = "n" + std::to_string(i);
    SCOPED_TRACE(std::string(http::to_string(row.method)) + " " + std::string(row.path_template));
    const Built built = build(row, id);
    std::set<int>& seen = observed[i];
    const std::string good = host + token_line() + built.headers;
    seen.insert(status_of(row, built.target, host + built.headers, built.body));                     // 401
    seen.insert(status_of(row, built.target, token_line() + built.headers, built.body));             // 400
    {
      std::string target(long_target);
      target.replace(0, 12, built.target.substr(0, built.target.find('?')));
      seen.insert(status_of(row, target + "?" + std::string(20000, 'a'), good, built.body));          // 414
    }
    seen.insert(status_of(row, built.target, good + large_head, built.body));                        // 431
    {
      // Refused from its head, so it never needs a body.
      std::string bytes = std::string(http::to_string(row.method)) + " " + built.target + " HTTP/1.1\r\n" + good +
                          "Transfer-Encoding: compress, chunked\r\n\r\n0\r\n\r\n";
      const auto reply = testing::exchange(port_, bytes);
      seen.insert(reply ? reply->status : 0);                                                        // 501
    }
    if (row.path_template.find('{') != std::string_view::npos) {
      seen.insert(status_of(row, build(row, "missing").target, good, built.body));                   // 404
    }
    if (row.condition == RouteCondition::IfMatch) {
      seen.insert(status_of(row, built.target, good + "If-Match: \"stale\"\r\n", built.body));       // 412
    }
    if (row.condition == RouteCondition::IfNoneMatch) {
      const auto tag = get(built.target).header("ETag");
      ASSERT_TRUE(tag);
      seen.insert(status_of(row, built.target, good + "If-None-Match: " + *tag + "\r\n", built.body));  // 304
    }
    if (row.condition == RouteCondition::IfMatch || row.success == http::status::created) {
      get("/etapi/notes/" + id);  // the note is read once, so only its write can fail
      break_store();
      seen.insert(status_of(row, built.target, good, built.body));                                   // 500
      mend_store();
    }
    // The request its row alone describes is one the route takes.
    const int success = status_of(row, built.target, good, built.body);
    EXPECT_EQ(success, static_cast<int>(row.success)) << built.target << " " << built.body;
    seen.insert(success);
    if (row.body != BodyKind::None) {
      // A body that stops after its first byte.
      std::string bytes = std::string(http::to_string(row.method)) + " " + built.target + " HTTP/1.1\r\n" + good +
                          "Content-Length: " + std::to_string(built.body.size() + 10) + "\r\n\r\n" +
                          built.body.substr(0, 1);
      slow.push_back(std::async(std::launch::async, [this, bytes] {
        const auto reply = testing::exchange(port_, bytes);
        return reply ? reply->status : 0;
      }));
      slow_into.emplace_back(i, &seen);
    }
  }
  for (std::size_t k = 0; k < slow.size(); ++k) {
    const int status = slow[k].get();
    EXPECT_EQ(status, 408) << rows[slow_into[k].first].path_template;
    slow_into[k].second->insert(status);
  }

  for (std::size_t i = 0; i < rows.size(); ++i) {
    const EtapiRouteRow& row = rows[i];
    std::string method(http::to_string(row.method));
    for (char& c : method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const json::Value& responses = (*served)["paths"][std::string(row.path_template)][method]["responses"];
    std::set<int> declared;
    for (const auto& [status, answer] : responses.items()) declared.insert(std::stoi(status));
    const std::string name = method + " " + std::string(row.path_template);
    for (int status : observed[i]) EXPECT_TRUE(declared.contains(status)) << name << " answered " << status;
    for (int status : declared) {
      // A failure of the server itself (a refused blocking pool, a handler that threw) is the one
      // answer a read cannot be made to give from outside.
      if (status == 500 && !observed[i].contains(500)) continue;
      EXPECT_TRUE(observed[i].contains(status)) << name << " declares " << status << " and never answered it";
    }
  }
}

// Every route that stores a note answers a store that fails as the store's failure: 500
// "internal" with the store's own text, and nothing changed.
TEST_F(RouteAnswers, EveryRouteThatStoresANoteAnswersAFailingStoreAlike) {
  const EtapiRouteRows rows = etapi_route_rows();
  write_notes(rows.size());
  std::size_t stores = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const EtapiRouteRow& row = rows[i];
    if (row.condition != RouteCondition::IfMatch && row.success != http::status::created) continue;
    ++stores;
    const std::string id = "n" + std::to_string(i);
    SCOPED_TRACE(std::string(http::to_string(row.method)) + " " + std::string(row.path_template));
    const Built built = build(row, id);
    get("/etapi/notes/" + id);  // the note is read once, so only its write can fail
    const std::string tab_before = file(tab(id));
    const std::string index_before = file(index_path());
    break_store();
    const testing::HttpReply reply = request(std::string(http::to_string(row.method)), built.target, built.headers, built.body);
    mend_store();
    EXPECT_EQ(reply.status, 500);
    const auto body = json::read_value(reply.body);
    ASSERT_TRUE(body) << reply.body;
    EXPECT_EQ((*body)["code"], "internal");
    const std::string detail = (*body)["error"].get<std::string>();
    EXPECT_TRUE(detail.find("create tabs dir: File exists (os error 17)") != std::string::npos ||
                detail.find("Not a directory (os error 20)") != std::string::npos)
        << detail;
    EXPECT_EQ(file(tab(id)), tab_before);
    EXPECT_EQ(file(index_path()), index_before);
  }
  EXPECT_EQ(stores, 10u);  // the create and the nine changes of a note
  EXPECT_TRUE(events().empty());
}

}  // namespace
}  // namespace torvane::etapi
