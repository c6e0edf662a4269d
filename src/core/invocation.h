// One call of the page: a command name, its body (JSON or raw bytes) and a reply given once.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "util/json.h"

namespace torvane {

struct RawBytes {
  std::string bytes;
};

// A JSON body is a generic value, or a parse tree straight from text (the driver's lines: a
// large argument then costs no allocation per value, and the readers see it as the generic
// value it stands for), or raw bytes.
using Body = std::variant<json::Value, RawBytes, json::Node>;

// The generic value a JSON body stands for (of a tree, the last of a repeated key, as the
// readers see it); null for raw bytes. For a reader of the whole body, not of its arguments.
json::Value body_value(const Body& body);

// Overwrites every text the body holds (the strings of its JSON value or tree, or its bytes): a
// request that carried a secret is wiped once its command has read it.
void wipe_body(Body& body);

// What a call answers: compact JSON text, raw bytes, or a failure text.
struct Reply {
  enum class Kind { Json, Bytes, Failure };
  Kind kind = Kind::Json;
  std::string data;
  // The text holds a secret (a password, a token): every reply that lets go of it, by its end
  // or by a move, wipes its buffer, and a holder that takes the text out wipes it in turn.
  bool secret = false;

  Reply() = default;
  Reply(Kind kind, std::string data) : kind(kind), data(std::move(data)) {}
  Reply(const Reply&) = default;
  Reply(Reply&& other) noexcept;
  Reply& operator=(const Reply& other);
  Reply& operator=(Reply&& other) noexcept;
  ~Reply();

  static Reply null() { return Reply{Kind::Json, "null"}; }
  static Reply json(const json::Value& value);
  static Reply json(const json::OrderedValue& value);
  // JSON text a record writer already produced, compact.
  static Reply json_text(std::string text) { return Reply{Kind::Json, std::move(text)}; }
  static Reply bytes(std::string bytes) { return Reply{Kind::Bytes, std::move(bytes)}; }
  static Reply failure(std::string text) { return Reply{Kind::Failure, std::move(text)}; }
};

// Takes exactly one reply, from any thread; later replies are ignored. Dropping it unanswered
// sends nothing, which is what an unknown command gets.
class Responder {
 public:
  using Sink = std::function<void(Reply)>;
  Responder() = default;
  explicit Responder(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

  void send(Reply reply) const;
  bool answered() const { return state_ && state_->answered.load(); }

 private:
  struct State {
    explicit State(Sink s) : sink(std::move(s)) {}
    Sink sink;
    std::atomic<bool> answered{false};
  };
  std::shared_ptr<State> state_;
};

struct Invocation {
  std::string name;
  Body body;
  Responder responder;
};

}  // namespace torvane
