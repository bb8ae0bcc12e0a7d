// Reply tables: the components they generate describe exactly what the writers send, for
// every reply the endpoints register, and the schema of each C++ type is the one documented.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "server/endpoints/acquisition.h"
#include "server/endpoints/board.h"
#include "server/endpoints/config.h"
#include "server/endpoints/connection.h"
#include "server/reply_model.h"
#include "server/request_error.h"
#include "server/route.h"

namespace tarn {
namespace {

namespace json = boost::json;

// Why `value` does not fit `schema` (OpenAPI 3.0: $ref, allOf, oneOf, nullable, type, enum,
// properties, required, additionalProperties, items, minimum, maximum), or "" when it does.
class Validator {
 public:
  // Keeps a reference to the components and not a copy, so the object passed in must outlive the
  // validator. The tests hold it in a local variable declared before the validator.
  explicit Validator(const json::object& components) : components_(components) {}

  // Returns the first mismatch found, led by the path to it, which grows from "$" as the check
  // descends, as in "$.devices[0].Serial". The order of the steps matters: a reference replaces
  // the whole schema, null is settled before anything looks at the type, and the remaining
  // keywords must then all hold.
  std::string check(const json::value& value, const json::object& schema,
                    const std::string& at = "$") const {
    if (const auto* ref = schema.if_contains("$ref")) {
      // sizeof counts the terminating zero of the literal, hence the -1: the prefix is 21
      // characters long, and cutting it from "#/components/schemas/Inner" leaves "Inner". Keywords
      // beside a $ref are not looked at, because the branch returns the result for the target.
      const std::string name(
          ref->as_string().subview().substr(sizeof("#/components/schemas/") - 1));
      const auto* target = components_.if_contains(name);
      if (!target) return fmt::format("{}: no component {}", at, name);
      return check(value, target->as_object(), at);
    }
    // This must come before allOf. A nullable nested record is written as an allOf around a
    // reference plus "nullable", and the referenced component does not itself admit null, so a
    // null passed on to it would be refused as not an object.
    if (value.is_null() && schema.contains("nullable") && schema.at("nullable").as_bool())
      return {};
    // Success does not return here, so a oneOf, enum or type standing beside the allOf is still
    // checked.
    if (const auto* all = schema.if_contains("allOf")) {
      for (const auto& part : all->as_array()) {
        if (auto why = check(value, part.as_object(), at); !why.empty()) return why;
      }
    }
    if (const auto* one = schema.if_contains("oneOf")) {
      // Exactly one alternative must fit: none and two are both failures. The reasons are gathered
      // for every alternative, and one that fits adds an empty "[]", which shows in the message
      // which ones overlapped.
      int fits = 0;
      std::string whys;
      for (const auto& part : one->as_array()) {
        auto why = check(value, part.as_object(), at);
        if (why.empty()) ++fits;
        whys += " [" + why + "]";
      }
      if (fits != 1) return fmt::format("{}: fits {} alternatives of oneOf:{}", at, fits, whys);
    }
    if (const auto* choices = schema.if_contains("enum")) {
      bool listed = false;
      for (const auto& choice : choices->as_array()) listed = listed || choice == value;
      if (!listed) return fmt::format("{}: {} is not in the enum", at, json::serialize(value));
    }
    // A schema without a type adds no demand here, so an empty schema accepts every value.
    if (const auto* type = schema.if_contains("type")) {
      if (auto why = check_type(value, schema, type->as_string(), at); !why.empty()) return why;
    }
    return {};
  }

 private:
  std::string check_type(const json::value& value, const json::object& schema,
                         std::string_view type, const std::string& at) const {
    const std::string text = json::serialize(value);
    if (type == "object") {
      if (!value.is_object()) return fmt::format("{}: {} is not an object", at, text);
      return check_object(value.as_object(), schema, at);
    }
    if (type == "array") {
      if (!value.is_array()) return fmt::format("{}: {} is not an array", at, text);
      // An array schema has to state its items; at() throws when they are missing, which fails the
      // test instead of letting elements through unchecked.
      const auto& items = schema.at("items").as_object();
      std::size_t i = 0;
      for (const auto& item : value.as_array()) {
        if (auto why = check(item, items, fmt::format("{}[{}]", at, i++)); !why.empty()) return why;
      }
      return {};
    }
    if (type == "string")
      return value.is_string() ? "" : fmt::format("{}: {} is not a string", at, text);
    if (type == "boolean")
      return value.is_bool() ? "" : fmt::format("{}: {} is not a boolean", at, text);
    if (type == "number")
      return value.is_number() ? "" : fmt::format("{}: {} is not a number", at, text);
    if (type == "integer") {
      // Boost.JSON keeps integers and doubles as separate kinds, and this check goes by the kind.
      // A value stored as the double 1.0 is therefore refused, although its fraction is zero.
      if (!value.is_int64() && !value.is_uint64())
        return fmt::format("{}: {} is not an integer", at, text);
      // Converting to double lets signed and unsigned values share one comparison with the bounds.
      // Both bounds are inclusive: with a maximum of 255, 255 passes and 256 does not. Beyond 2^53
      // a double no longer holds every integer, so a bound of that size would be compared only
      // approximately.
      const double number = value.to_number<double>();
      if (const auto* min = schema.if_contains("minimum");
          min && number < min->to_number<double>()) {
        return fmt::format("{}: {} is below the minimum", at, text);
      }
      if (const auto* max = schema.if_contains("maximum");
          max && number > max->to_number<double>()) {
        return fmt::format("{}: {} is above the maximum", at, text);
      }
      return {};
    }
    // A type name the validator does not know is a failure, so a misspelt type in a schema cannot
    // pass unnoticed.
    return fmt::format("{}: unknown type {}", at, type);
  }

  std::string check_object(const json::object& value, const json::object& schema,
                           const std::string& at) const {
    // An object that outlives the call lets the reference below bind to either side of the choice
    // without copying the properties.
    static const json::object kNone;
    const auto* listed = schema.if_contains("properties");
    const json::object& properties = listed ? listed->as_object() : kNone;
    // Only the presence of the key counts here. A key holding null satisfies "required", and
    // whether null is allowed is decided by the property's own schema in the loop below.
    if (const auto* required = schema.if_contains("required")) {
      for (const auto& key : required->as_array()) {
        if (!value.contains(key.as_string())) {
          return fmt::format("{}: required key {} is missing", at, json::serialize(key));
        }
      }
    }
    for (const auto& [key, item] : value) {
      const std::string where = fmt::format("{}.{}", at, std::string_view(key));
      if (const auto* property = properties.if_contains(key)) {
        if (auto why = check(item, property->as_object(), where); !why.empty()) return why;
        continue;
      }
      const auto* additional = schema.if_contains("additionalProperties");
      // Stricter than OpenAPI, where leaving out additionalProperties admits any extra key. Here
      // an undeclared key under such a schema is an error, so a component has to say what it does
      // with extra keys.
      if (!additional) return fmt::format("{}: the schema does not close the object", where);
      // The keyword has two forms. As a boolean it refuses or admits the key whatever its value;
      // as an object it is the schema for the value, which is how a map such as Outer's flags is
      // described.
      if (additional->is_bool()) {
        if (!additional->as_bool()) return fmt::format("{}: key not in the schema", where);
        continue;
      }
      if (auto why = check(item, additional->as_object(), where); !why.empty()) return why;
    }
    return {};
  }

  const json::object& components_;
};

std::vector<EndpointGroup> all_groups() {
  std::vector<EndpointGroup> groups;
  groups.push_back(acquisition_endpoints());
  groups.push_back(board_endpoints());
  groups.push_back(config_endpoints());
  groups.push_back(connection_endpoints());
  return groups;
}

// Merges the groups' schemas into one object, so that a reference is looked up by name whichever
// group supplied the component. If two groups give the same name, the later one replaces the
// earlier.
json::object components_of(const std::vector<EndpointGroup>& groups) {
  json::object components;
  for (const auto& group : groups) {
    for (const auto& [name, schema] : group.schemas) components[name] = schema;
  }
  return components;
}

TEST(ReplyModel, EveryRegisteredReplyFitsItsComponent) {
  const auto groups = all_groups();
  const auto components = components_of(groups);
  const Validator validator(components);
  std::set<std::string> sampled;
  for (const auto& group : groups) {
    for (const auto& samples : group.reply_samples) {
      ASSERT_TRUE(components.contains(samples.component)) << samples.component;
      // Without this, a component with an empty sample list would run no checks and still be
      // counted as sampled.
      ASSERT_FALSE(samples.replies.empty()) << samples.component;
      sampled.insert(samples.component);
      for (const auto& reply : samples.replies) {
        // The check starts from a reference instead of the schema itself, so it also covers the
        // lookup by name. Comparing with "" makes a failure print the validator's reason.
        EXPECT_EQ(validator.check(reply, openapi::schema_ref(samples.component)), "")
            << samples.component << ": " << json::serialize(reply);
      }
    }
  }
  // Every JSON success body an operation documents comes from a table, so the check above
  // covers it.
  for (const auto& group : groups) {
    for (const auto& route : group.routes) {
      for (const auto& response : route.operation.responses) {
        // Passed over are other statuses, responses without a schema object, schemas written in
        // place and content that is not JSON. What remains names a component, and that name must
        // be among those sampled above.
        if (response.status != "200" || !response.schema.is_object()) continue;
        const auto* ref = response.schema.as_object().if_contains("$ref");
        if (!ref || response.content_type != "application/json") continue;
        const std::string name(
            ref->as_string().subview().substr(sizeof("#/components/schemas/") - 1));
        EXPECT_TRUE(sampled.contains(name)) << route.operation.operation_id << ": " << name;
      }
    }
  }
  // The variants of a device list entry are components of their own.
  for (const char* name : {"SerialDeviceListEntry", "D2xxDeviceListEntry", "D3xxDeviceListEntry"}) {
    EXPECT_TRUE(sampled.contains(name)) << name;
  }
}

// Error bodies are written apart from the tables: each kind's body fits the error schema of
// its status, and that schema is closed too.
TEST(ReplyModel, EveryErrorBodyFitsTheErrorSchemaOfItsStatus) {
  // With no components to look up, any $ref in an error schema would fail the check, so these
  // schemas have to be complete in themselves.
  const json::object no_components;
  const Validator validator(no_components);
  for (std::size_t i = 0; i < kRequestErrorCount; ++i) {
    // Walks the kinds by number, which relies on the enumerators running from 0 to
    // kRequestErrorCount - 1 without gaps.
    const auto kind = static_cast<RequestError>(i);
    const auto schema = openapi::error_schema(static_cast<unsigned>(status(kind)));
    // Closed, so that the property-based run against the document sees any extra key.
    const auto* closed = schema.if_contains("additionalProperties");
    EXPECT_TRUE(closed && closed->is_bool() && !closed->as_bool()) << json::serialize(schema);
    // The body is tried without and with a detail, as both forms must fit the same schema.
    for (std::string_view detail : {std::string_view(), std::string_view("why it was refused")}) {
      auto body = json::parse(error_body(kind, detail));
      EXPECT_EQ(validator.check(body, schema), "") << json::serialize(body);
      // The same body with one extra key must now be refused, which shows that the schema is
      // closed in effect and not just by its keyword.
      body.as_object()["hint"] = "an undocumented key";
      EXPECT_NE(validator.check(body, schema), "") << json::serialize(body);
    }
  }
}

// The check is only as good as its refusals: a reply that drifts from its component fails.
TEST(ReplyModel, TheCheckRefusesRepliesThatDriftFromTheirSchema) {
  const auto components = components_of(all_groups());
  const Validator validator(components);
  // This reply is the sound starting point. Its metadata is null on purpose: the key must be
  // there, but its value may be null.
  const auto details = json::parse(
      R"({"path": "/r/a", "metadata": null, "len": 1, "chunk_count": 1, "total_size": 2})");
  const auto fits = [&](const json::value& reply) {
    return validator.check(reply, openapi::schema_ref("AcquisitionDetails")).empty();
  };
  // The unchanged reply has to fit first; otherwise the refusals below could come from a fault
  // they all share and would prove nothing about each drift.
  ASSERT_TRUE(fits(details));
  struct Drift {
    const char* what;
    const char* key;
    json::value value;  // null with `remove`: the key is taken away
    bool remove = false;
  };
  const Drift drifts[] = {
      {"an undeclared key", "chunks", 1},
      {"a required key left out", "len", nullptr, true},
      {"a text for a count", "len", "1"},
      {"a negative count", "total_size", -1},
  };
  for (const auto& drift : drifts) {
    // A fresh copy for each drift, so every refusal is due to a single change.
    auto reply = details.as_object();
    if (drift.remove) {
      reply.erase(drift.key);
    } else {
      // Adds the key or replaces its value: "chunks" is new to the reply, while "len" and
      // "total_size" are overwritten.
      reply[drift.key] = drift.value;
    }
    EXPECT_FALSE(fits(reply)) << drift.what;
  }
  // A tagged entry under the wrong tag, and an untagged record holding two kinds' keys.
  const auto list = [&](std::string_view text) {
    return validator.check(json::parse(text), openapi::schema_ref("DeviceList"));
  };
  // The same inner record is accepted under Serial and refused under D3xx, so the tag decides
  // which keys are allowed.
  EXPECT_EQ(list(R"({"devices": [{"Serial": {"port": "/dev/ttyUSB0"}}]})"), "");
  EXPECT_NE(list(R"({"devices": [{"D3xx": {"port": "/dev/ttyUSB0"}}]})"), "");
  const auto info = json::parse(R"({"port": "p", "baud_rate": 9600, "rts_cts": false,
                                    "description": "d"})");
  EXPECT_NE(validator.check(info, openapi::schema_ref("ConnectionInfo")), "");
}

// Has no reply_description, and the schema expected for it below has no "description" key.
struct Inner {
  std::string label;

  static constexpr std::string_view reply_model_name = "Inner";
  static auto reply_fields() { return std::tuple{reply_field(&Inner::label, "label")}; }
};

// Has one member for each kind of type the tables translate, with small, port and rate giving
// three unsigned widths. The order of the table in reply_fields is the order of "required" and of
// the keys in the written reply.
struct Outer {
  std::uint8_t small = 0;
  std::uint16_t port = 0;
  std::uint32_t rate = 0;
  std::int64_t offset = 0;
  double share = 0;
  std::optional<std::string> note;
  std::vector<std::uint64_t> counts;
  std::map<std::string, bool> flags;
  std::optional<Inner> inner;
  std::variant<std::uint64_t, std::string> either;

  static constexpr std::string_view reply_model_name = "Outer";
  static constexpr std::string_view reply_description = "Every kind of field.";
  static auto reply_fields() {
    using O = Outer;
    // The optional third argument becomes the field's description; where it is left out or empty,
    // the schema has none. The last entry has no member behind it: its type comes from what the
    // function returns, here an unsigned 32-bit number, and its value is worked out on writing.
    return std::tuple{
        reply_field(&O::small, "small"),
        reply_field(&O::port, "port"),
        reply_field(&O::rate, "rate"),
        reply_field(&O::offset, "offset"),
        reply_field(&O::share, "share", "A fraction."),
        reply_field(&O::note, "note"),
        reply_field(&O::counts, "counts"),
        reply_field(&O::flags, "flags"),
        reply_field(&O::inner, "inner", "Nested."),
        reply_field(&O::either, "either"),
        reply_computed<O>("twice", "", [](const O& o) { return 2u * o.rate; }),
    };
  }
};

TEST(ReplyModel, SchemasAndWritersFollowTheMemberTypes) {
  json::object schemas;
  std::vector<ReplySamples> samples;
  // Only Outer is named, yet Inner is expected in the result as well: components are also added
  // for the records a field refers to.
  add_reply_components<Outer>(schemas, samples);
  const auto expected = json::parse(R"({
    "Outer": {"type": "object", "description": "Every kind of field.",
      "required": ["small", "port", "rate", "offset", "share", "note", "counts", "flags", "inner",
                   "either", "twice"],
      "properties": {
        "small": {"type": "integer", "format": "int32", "minimum": 0, "maximum": 255},
        "port": {"type": "integer", "format": "int32", "minimum": 0, "maximum": 65535},
        "rate": {"type": "integer", "format": "int32", "minimum": 0},
        "offset": {"type": "integer", "format": "int64"},
        "share": {"type": "number", "description": "A fraction."},
        "note": {"type": "string", "nullable": true},
        "counts": {"type": "array", "items": {"type": "integer", "format": "int64", "minimum": 0}},
        "flags": {"type": "object", "additionalProperties": {"type": "boolean"}},
        "inner": {"allOf": [{"$ref": "#/components/schemas/Inner"}], "nullable": true,
                  "description": "Nested."},
        "either": {"oneOf": [{"type": "integer", "format": "int64", "minimum": 0},
                             {"type": "string"}]},
        "twice": {"type": "integer", "format": "int32", "minimum": 0}},
      "additionalProperties": false},
    "Inner": {"type": "object", "required": ["label"],
              "properties": {"label": {"type": "string"}}, "additionalProperties": false}
  })");
  // Objects in Boost.JSON compare equal whatever the order of their keys, but arrays do not, so of
  // the field order only that in "required" is pinned here.
  EXPECT_EQ(json::value(schemas), expected) << json::serialize(schemas);

  // The members small, share and note keep their defaults, to show how zero and an absent value
  // are written.
  Outer outer;
  outer.port = 4660;
  outer.rate = 7;
  outer.offset = -3;
  outer.counts = {1, 2};
  // Entered as b, a but written as a, b, since std::map keeps its keys sorted.
  outer.flags = {{"b", true}, {"a", false}};
  outer.inner = Inner{"x"};
  outer.either = std::string("text");
  // Comparing text also fixes the order of the keys. An empty optional is written as null and not
  // left out, as "required" demands, the variant is written as its bare value without a tag, and
  // twice is 2 * 7 = 14. Boost.JSON writes the double zero as 0E0.
  EXPECT_EQ(json::serialize(write_reply(outer)),
            R"({"small":0,"port":4660,"rate":7,"offset":-3,"share":0E0,"note":null,)"
            R"("counts":[1,2],"flags":{"a":false,"b":true},"inner":{"label":"x"},)"
            R"("either":"text","twice":14})");
}

}  // namespace
}  // namespace tarn
