// The query models of the endpoints: what each accepts, the explanation of each refusal and
// the text it leaves in handler spans.

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "server/endpoints/acquisition_models.h"
#include "server/endpoints/data_format.h"
#include "server/request_decode.h"
#include "server/route.h"

namespace tarn {
namespace {

using namespace acquisition_api;

// The span text of the model decoded from a request with `query`, or "error: <explanation>"
// for a 400 plain-text refusal.
template <class T>
std::string decoded(std::string_view query) {
  // The path is a placeholder, and an empty query gives the target "/x?". The last argument, 11,
  // is HTTP version 1.1.
  HttpRequest request{boost::beast::http::verb::get, fmt::format("/x?{}", query), 11};
  auto model = Query<T>::decode(request);
  if (model) return Query<T>::describe(*model);
  // The common prefix is checked here and cut off, so the tables below hold only the part that
  // differs. A refusal with another status or prefix comes back under a text that no table
  // expects, and the failed comparison then shows its body.
  constexpr std::string_view prefix = "Failed to deserialize query string: ";
  if (model.error().status != boost::beast::http::status::bad_request ||
      !model.error().body.starts_with(prefix)) {
    return "unexpected refusal: " + model.error().body;
  }
  return "error: " + model.error().body.substr(prefix.size());
}

// Both members are views, which is enough because the tables are built from string literals.
struct Case {
  std::string_view query;
  std::string_view expected;
};

// The model type must be named by the caller, since it cannot be deduced from the cases. The trace
// carries the query, so a failure tells which row it belongs to.
template <class T>
void check(std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(decoded<T>(c.query), c.expected);
  }
}

// The rows fix several rules at once: percent-encoding is decoded before the value is stored, an
// unknown parameter such as x=1 is ignored, and a repeated field is refused instead of the first
// or last value winning. A quote inside a value is escaped in the span text, so a"b is shown as
// "a\"b".
TEST(QueryModels, RequiredStrings) {
  check<AcquisitionName>({
      {"name=run%201&x=1", R"(AcquisitionName { name: "run 1" })"},
      {"name=a%22b", R"(AcquisitionName { name: "a\"b" })"},
      {"", "error: missing field `name`"},
      {"name=a&name=b", "error: duplicate field `name`"},
      {"name=%zz",
       "error: invalid percent-encoding in field `name`: '%' must be followed by two "
       "hexadecimal digits (write a literal '%' as %25)"},
  });
  // The order in the query does not matter: dest_name comes first in the request, yet the span
  // text lists source_name first.
  check<AcquisitionMoveRequest>({
      {"dest_name=b&source_name=a",
       R"(AcquisitionMoveRequest { source_name: "a", dest_name: "b" })"},
      {"dest_name=b", "error: missing field `source_name`"},
      {"source_name=a", "error: missing field `dest_name`"},
      {"source_name=a&dest_name=b&dest_name=c", "error: duplicate field `dest_name`"},
  });
  check<MiscDataLocator>({
      {"acquisition=a&type=t", R"(MiscDataLocator { acquisition: "a", type: "t" })"},
      {"type=t", "error: missing field `acquisition`"},
      {"acquisition=a", "error: missing field `type`"},
  });
  // An empty value counts as present: "answers=" is accepted as "", while leaving answers out is
  // an error.
  check<DataFormatConfig>({
      {"model=m&events=FACE&answers=CAFE",
       R"(DataFormatConfig { model: "m", events: "FACE", answers: "CAFE" })"},
      // Hexadecimal text is checked later, when the configuration is applied.
      {"model=m&events=xyz&answers=",
       R"(DataFormatConfig { model: "m", events: "xyz", answers: "" })"},
      {"events=FACE&answers=CAFE", "error: missing field `model`"},
      {"model=m&answers=CAFE", "error: missing field `events`"},
      {"model=m&events=FACE", "error: missing field `answers`"},
  });
}

TEST(QueryModels, OptionalAndTypedFields) {
  // For an optional string, an absent field and an empty one stay distinct: no parameter gives
  // None, and "name=" gives Some(""). Being optional does not allow a field twice.
  check<OutputAcquisition>({
      {"", "OutputAcquisition { name: None }"},
      {"name=", R"(OutputAcquisition { name: Some("") })"},
      {"name=x&name=y", "error: duplicate field `name`"},
  });
  // 18446744073709551615 is 2^64-1, the largest unsigned 64-bit value, and must come through
  // without loss. A minus sign is refused as an invalid digit, so -1 cannot wrap round to that
  // same value.
  check<EventLocator>({
      {"acquisition=a&index=18446744073709551615",
       R"(EventLocator { acquisition: "a", index: 18446744073709551615 })"},
      {"acquisition=a", "error: missing field `index`"},
      {"index=1", "error: missing field `acquisition`"},
      {"acquisition=a&index=-1",
       "error: invalid value for field `index`: invalid digit found in string"},
  });
}

TEST(QueryModels, DetailFlags) {
  // Flags have three states, so false is kept apart from an absent flag. Only the words true and
  // false are taken; "yes" is refused. The span text keeps its own order whatever the order in the
  // query.
  check<AcquisitionShowAllParams>({
      {"",
       "AcquisitionShowAllParams { path: None, metadata: None, len: None, chunk_count: "
       "None, total_size: None }"},
      {"len=true&total_size=false&path=true",
       "AcquisitionShowAllParams { path: Some(true), metadata: None, len: Some(true), "
       "chunk_count: None, total_size: Some(false) }"},
      {"chunk_count=yes",
       "error: invalid value for field `chunk_count`: provided string was not `true` or `false`"},
      {"metadata=true&metadata=true", "error: duplicate field `metadata`"},
  });
  check<AcquisitionShowParams>({
      {"name=r&metadata=true",
       R"(AcquisitionShowParams { name: "r", path: None, metadata: Some(true), len: None, )"
       "chunk_count: None, total_size: None }"},
      // The name is read before the flags.
      {"len=maybe", "error: missing field `name`"},
      {"name=r&len=maybe",
       "error: invalid value for field `len`: provided string was not `true` or `false`"},
  });
}

// The parameters come from the same table as the decoding: an optional member is an
// optional parameter, a group's fields stand in its place, and a field without an example
// documents none.
TEST(QueryModels, DocumentTheirTableInOrder) {
  // Six parameters are expected from two parts: the name, then the five flags of the group.
  const auto params = query_parameters<AcquisitionShowParams>();
  ASSERT_EQ(params.size(), 6u);
  const char* const names[] = {"name", "path", "metadata", "len", "chunk_count", "total_size"};
  for (std::size_t i = 0; i < params.size(); ++i) {
    const auto& p = params[i].as_object();
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(p.at("name"), names[i]);
    EXPECT_EQ(p.at("in"), "query");
    // Only the name at index 0 is required and has an example. The five flags are the reverse:
    // optional, without an example, but with a description.
    EXPECT_EQ(p.at("required").as_bool(), i == 0);
    EXPECT_EQ(p.contains("example"), i == 0);
    EXPECT_EQ(p.contains("description"), i != 0);
  }
  EXPECT_EQ(params[0].at("example"), "run_001");
  // Index 3 is len. Its schema is that of a plain boolean, so being optional shows only in
  // "required" and not in the schema.
  EXPECT_EQ(params[3].at("schema"), boost::json::value(openapi::boolean_schema()));

  const auto event = query_parameters<EventLocator>();
  ASSERT_EQ(event.size(), 2u);
  EXPECT_EQ(event[1].at("example"), 0);
  EXPECT_EQ(event[1].at("schema").at("format"), "int64");
}

}  // namespace
}  // namespace tarn
