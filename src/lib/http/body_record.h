// A route's JSON body described once as a record: the one field list reads the body and gives
// the parameters the API description lists, so a member's name and whether it is required are
// those the reader uses, with its type and description beside them.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "lib/http/routes.h"
#include "util/json_record.h"

namespace torvane::http {

template <class R>
struct BodyField {
  json::Field<R> field;
  ParamType type = ParamType::String;
  std::string_view description;  // as the API description gives it
};

template <class R>
class BodyRecord {
 public:
  // Read in object form or in array form (member i is field i), as every body is.
  BodyRecord(std::string_view name, std::vector<BodyField<R>> fields) : fields_(std::move(fields)) {
    record_.name = name;
    record_.array_form = json::ArrayForm::Accepted;
    for (const BodyField<R>& field : fields_) record_.fields.push_back(field.field);
  }

  json::Read<R> read(const json::Node& node) const { return json::read_record(node, record_); }

  // The route's parameters: `head` (its path parameters) followed by the body's, in order.
  std::vector<RouteParam> params(std::vector<RouteParam> head) const {
    for (const BodyField<R>& field : fields_) {
      head.push_back(RouteParam{field.field.key, ParamIn::Body, field.type,
                                field.field.presence == json::Presence::Required, field.description});
    }
    return head;
  }

 private:
  std::vector<BodyField<R>> fields_;
  json::RecordFields<R> record_;
};

// A route's body read whole by one reader (a bare JSON array, a text in a notation): the reader
// and the row's one body parameter, which has no name, come from this one place.
template <class Reader>
class WholeBody {
 public:
  WholeBody(ParamType type, std::string_view description, Reader reader, std::string_view example = {})
      : type_(type), description_(description), reader_(reader), example_(example) {}

  template <class Input>
  auto read(const Input& input) const {
    return reader_(input);
  }

  // The route's parameters: `head` (its path parameters) followed by the body.
  std::vector<RouteParam> params(std::vector<RouteParam> head) const {
    head.push_back(RouteParam{{}, ParamIn::Body, type_, true, description_, example_});
    return head;
  }

 private:
  ParamType type_;
  std::string_view description_;
  Reader reader_;
  std::string_view example_;
};

}  // namespace torvane::http
