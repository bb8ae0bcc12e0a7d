// The route machinery without sockets: error answers, input decoding and its rejections,
// handler spans, and the OpenAPI document against the routes actually served.
#include <atomic>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <tuple>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "logging/setup.h"
#include "process_temp_dir.h"
#include "server/request_decode.h"
#include "server/request_error.h"
#include "server/route.h"
#include "server/router.h"

namespace tarn {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace json = boost::json;

// Drives one coroutine to its end on a private io_context, so no test needs a server or a thread.
// io.run() returns when the work is done, which means get() finds the result ready; an exception
// thrown in the coroutine is rethrown there and fails the test.
template <class T>
T run(asio::awaitable<T> work) {
  asio::io_context io;
  auto result = asio::co_spawn(io, std::move(work), asio::use_future);
  io.run();
  return result.get();
}

ServerState test_state() {
  // Initialised once, so every state made in this process names the same output root.
  static const auto root = std::filesystem::path(testing::TempDir()) / "router-test-root";
  return ServerState::create(root);
}

// An empty content_type leaves the header out altogether instead of sending it empty; the 415 case
// without a type relies on this.
HttpRequest make_request(http::verb method, std::string target, std::string body = {},
                         std::string content_type = {}) {
  HttpRequest req{method, target, 11};
  if (!content_type.empty()) req.set(http::field::content_type, content_type);
  req.body() = std::move(body);
  // Has to come after the body is set, because it derives Content-Length from the body's size.
  req.prepare_payload();
  return req;
}

// ---------------------------------------------------------------- request errors

TEST(RequestError, EveryKindHasItsNumberStatusAndMessage) {
  // One row per error kind: the number clients see as error_id, the HTTP status and the fixed
  // message.
  struct Case {
    RequestError kind;
    unsigned id;
    unsigned status;
    std::string_view message;
  };
  const Case cases[] = {
      {RequestError::Unknown, 0, 500, "unknown error occurred"},
      {RequestError::InvalidArguments, 1, 400, "invalid arguments"},
      {RequestError::InvalidConnectionType, 2, 409, "invalid connection type"},
      {RequestError::ConfigurationFailed, 3, 500, "failed to configure connection"},
      {RequestError::NotConnected, 4, 409, "there is no connection"},
      {RequestError::OpenFailed, 5, 400, "failed to open a connection"},
      {RequestError::DisconnectFailed, 6, 500, "failed to disconnect"},
      {RequestError::AlreadyExists, 7, 400, "already exists"},
      {RequestError::InvalidAcquisitionName, 8, 400, "acquisition name is invalid"},
      {RequestError::NoSuchAcquisition, 9, 400, "no acquisition with the given name"},
      {RequestError::EventIndexOutOfBounds, 10, 400, "event index out of bounds"},
      {RequestError::EventReadFailed, 11, 500, "event could not be read"},
      {RequestError::WorkersNotStarted, 12, 412, "workers were not started"},
      {RequestError::Timeout, 13, 408, "timed out while waiting for a response"},
      {RequestError::AcquisitionIsOutput, 14, 409, "acquisition is the current output"},
      {RequestError::NoOutputAcquisition, 15, 409, "there is no output acquisition"},
      {RequestError::NoEvents, 16, 409, "acquisition holds no events"},
      {RequestError::NoParserForModel, 17, 409, "the acquisition's model has no parser"},
      {RequestError::EventParseFailed, 18, 422, "event could not be parsed"},
      {RequestError::PedestalsMismatch, 19, 422, "pedestals do not match the event"},
      {RequestError::LinkLost, 20, 503, "the board link is lost"},
  };
  // Ties the table to the number of kinds: when the count changes and the table does not, the test
  // stops compiling.
  static_assert(std::size(cases) == kRequestErrorCount);
  // A reason is carried as JSON text whatever it quotes: escaped, and never anything but UTF-8.
  EXPECT_EQ(to_response(RequestError::NotConnected, "name: \"a\\b\"\n\xff").body(),
            R"({"error_id":4,"message":"there is no connection","detail":"name: \"a\\b\"\n)"
            "\xef\xbf\xbd"
            R"("})");
  // An empty reason counts as no reason, so the detail falls back to the message instead of being
  // blank.
  EXPECT_EQ(error_body(RequestError::Unknown, ""), error_body(RequestError::Unknown));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(error_id(c.kind), c.id);
    EXPECT_EQ(message(c.kind), c.message);
    EXPECT_EQ(fmt::format("{}", c.kind), c.message);
    const HttpResponse res = to_response(c.kind);
    EXPECT_EQ(res.result_int(), c.status);
    // Without a reason the detail repeats the message.
    EXPECT_EQ(res.body(), fmt::format(R"({{"error_id":{},"message":"{}","detail":"{}"}})", c.id,
                                      c.message, c.message));
    // The conversion sets the content type and nothing else.
    EXPECT_EQ(res[http::field::content_type], "application/json");
    // Counts the header fields. Content-Type is the single one, so Content-Length is not set by
    // this conversion.
    EXPECT_EQ(std::distance(res.begin(), res.end()), 1);
  }
}

// ---------------------------------------------------------------- query values

TEST(QueryValue, ConversionsAndTheirExplanations) {
  EXPECT_EQ(parse_query_value<std::uint8_t>("255"), 255);
  // The conversion works on decoded text. In a URL a bare plus decodes to a space, so a client has
  // to write %2B7 for this value to arrive as "+7".
  EXPECT_EQ(parse_query_value<std::uint32_t>("+7"), 7u);
  EXPECT_EQ(parse_query_value<std::int32_t>("-7"), -7);
  // The extremes of both 64-bit types must convert exactly, which a detour through a
  // floating-point or a narrower type would not give.
  EXPECT_EQ(parse_query_value<std::int64_t>("-9223372036854775808"),
            std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(parse_query_value<std::uint64_t>("18446744073709551615"),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(parse_query_value<bool>("true"), true);
  EXPECT_EQ(parse_query_value<std::string>("a b"), "a b");

  struct Failure {
    // A common type for all rows, so that results of different integer widths fit in one array.
    // Only the error text is compared, never the widened number.
    tl::expected<long long, std::string> got;
    std::string_view why;
  };
  // map converts a value and passes an error through untouched, so the explanation under test is
  // the one the parser gave.
  auto widen = [](auto r) -> tl::expected<long long, std::string> {
    return r.map([](auto v) { return static_cast<long long>(v); });
  };
  // The wording depends on the target's sign: "-1" for an unsigned type is an invalid digit, while
  // "-129" for int8 is a number too small. A lone "+" has no digits and is an invalid digit too,
  // not an empty string.
  const Failure failures[] = {
      {widen(parse_query_value<std::uint8_t>("256")), "number too large to fit in target type"},
      {widen(parse_query_value<std::uint64_t>("18446744073709551616")),
       "number too large to fit in target type"},
      {widen(parse_query_value<std::uint32_t>("-1")), "invalid digit found in string"},
      {widen(parse_query_value<std::uint32_t>("12a")), "invalid digit found in string"},
      {widen(parse_query_value<std::uint32_t>("0x10")), "invalid digit found in string"},
      {widen(parse_query_value<std::uint32_t>("+")), "invalid digit found in string"},
      {widen(parse_query_value<std::uint32_t>("")), "cannot parse integer from empty string"},
      {widen(parse_query_value<std::int8_t>("-129")), "number too small to fit in target type"},
      {widen(parse_query_value<std::int8_t>("128")), "number too large to fit in target type"},
  };
  for (const auto& f : failures) {
    // error() may be read only when there is no value, so this has to be an ASSERT that leaves the
    // test.
    ASSERT_FALSE(f.got.has_value()) << f.why;
    EXPECT_EQ(f.got.error(), f.why);
  }
  // Booleans are the words true and false; "1" is not taken as true.
  EXPECT_EQ(parse_query_value<bool>("1").error(), "provided string was not `true` or `false`");
}

TEST(QueryParams, DecodesPercentEscapesAndPlusAndKeepsRepeats) {
  // Gives six entries: name, k twice, empty, flag and the decoded two-byte key. The empty pieces
  // from "&&" and the trailing "&" give none, and "flag" without "=" reads as an empty string.
  auto params = QueryParams::parse("name=a%20b+c&k=1&k=2&empty=&flag&&%C3%A9=%2B&");
  EXPECT_EQ(params.required<std::string>("name"), "a b c");
  EXPECT_EQ(params.required<std::string>("empty"), "");
  EXPECT_EQ(params.required<std::string>("flag"), "");
  EXPECT_EQ(params.required<std::string>("\xC3\xA9"), "+");
  EXPECT_EQ(params.values("k").size(), 2u);
  EXPECT_EQ(params.entries().size(), 6u);
  // A repeated key is an error for a single-valued read even though 1 and 2 are both valid
  // numbers; neither the first nor the last wins. values() still hands out both.
  EXPECT_EQ(params.required<int>("k").error(), "duplicate field `k`");
  EXPECT_EQ(params.required<int>("missing").error(), "missing field `missing`");
  // Two layers: the outer result says the read went well, the inner optional says the key was
  // absent. Mixing them up would turn a missing optional field into an error.
  auto absent = params.optional<int>("missing");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  EXPECT_TRUE(QueryParams::parse("").entries().empty());
  EXPECT_TRUE(QueryParams::parse("&&").entries().empty());
}

TEST(QueryParams, TakesWhatClientsLeaveUnencoded) {
  struct Case {
    std::string_view query;
    std::string_view key;
    std::string_view value;
  };
  // Brackets, braces, quotes and raw UTF-8 are taken as they come, and "#" is kept as part of the
  // value. Escapes accept hex digits in either case, so "%41%4a%4A" is "AJJ".
  const Case cases[] = {
      {"board=[::1]:4660&receiver=[::1]:0", "board", "[::1]:4660"},
      {"board=[::1]:4660&receiver=[::1]:0", "receiver", "[::1]:0"},
      {"board=%5B%3A%3A1%5D%3A4660", "board", "[::1]:4660"},
      {"v={a|b}^\"<>\\`", "v", "{a|b}^\"<>\\`"},
      {"name=caf\xC3\xA9 bar", "name", "caf\xC3\xA9 bar"},  // raw UTF-8 and a raw space
      {"v=a=b=c", "v", "a=b=c"},                            // only the first '=' splits
      {"v=%41%4a%4A", "v", "AJJ"},
      {"v=100%25", "v", "100%"},
      {"v=%2", "v", "%2"},  // kept literally, flagged (below)
      {"v=#x", "v", "#x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.query));
    const auto params = QueryParams::parse(c.query);
    const auto values = params.values(c.key);
    // Must hold before values[0] is touched, or a key that was not found would index an empty
    // list.
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0], c.value);
  }
}

TEST(QueryParams, AnInvalidEscapeMattersOnlyInAKeyThatIsRead) {
  // An escape needs two hex digits after the percent sign. In "%%41" the first "%" is followed by
  // "%4", so the whole piece is invalid even though a valid "%41" stands inside it.
  const std::string_view bad_escapes[] = {"%zz", "%", "%4", "%4g", "a%", "%%41"};
  for (auto bad : bad_escapes) {
    SCOPED_TRACE(std::string(bad));
    // In an unknown key or its value: the known keys read as usual.
    for (const auto& query : {fmt::format("name=x&{}=1", bad), fmt::format("name=x&junk={}", bad),
                              fmt::format("{}&name=x", bad)}) {
      const auto params = QueryParams::parse(query);
      EXPECT_EQ(params.required<std::string>("name"), "x") << query;
    }
    // In the value of a key the model reads: refused, with the field named.
    const auto params = QueryParams::parse(fmt::format("name={}", bad));
    const auto read = params.required<std::string>("name");
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().starts_with("invalid percent-encoding in field `name`"))
        << read.error();
    // False here means an error, not an absent field: an optional read refuses a bad escape as
    // well, so the client's mistake is not passed over in silence.
    EXPECT_FALSE(params.optional<std::string>("name"));
  }
}

// ---------------------------------------------------------------- typed handlers

// Test models standing for the endpoint models of later resources.
struct Locator {
  std::string name;
  // The optional type is what makes the field optional: a request without it decodes to an empty
  // value, and the document lists the parameter as not required.
  std::optional<std::uint32_t> index;

  // Appears in the handler span, which prints this input as "Locator { name: ..., index: ... }".
  static constexpr std::string_view query_model_name = "Locator";
  // One list serves both decoding and documentation. The order here is the order of the fields in
  // the span and of the parameters in the OpenAPI document.
  static auto query_fields() {
    return std::tuple{
        query_field(&Locator::name, "name", "", openapi::string_schema()),
        query_field(&Locator::index, "index", "", openapi::unsigned_schema("int32")),
    };
  }
};

struct Packages {
  std::vector<std::string> packages;
  // Becomes the last part of the "$ref" in the document, so it has to equal the key under which
  // test_endpoints registers the schema.
  static constexpr std::string_view schema_name = "Packages";

  // Works in two steps: first the value must be an object, then the field must have the right
  // type. The first failure is returned as text that ends up in the 422 answer, for example
  // "packages[1]: invalid type: integer `5`, expected a string".
  static tl::expected<Packages, std::string> from_json(const json::value& v) {
    auto fields = JsonFields::of(v, "struct Packages");
    if (!fields) return tl::unexpected(fields.error());
    auto packages = fields->required<std::vector<std::string>>("packages");
    if (!packages) return tl::unexpected(packages.error());
    return Packages{std::move(*packages)};
  }
  // This is what the handler span prints for the body. It gives the count only, so a body of
  // megabytes does not land in the log.
  std::string debug() const { return fmt::format("Packages {{ count: {} }}", packages.size()); }
};

// Lets a test prove that the handler did not run. It is shared by all tests of the process and not
// reset, so tests compare it before and after a call.
std::atomic<int> handler_runs{0};

// The name selects the outcome: "fail" returns a bare error kind, "refuse" returns a kind together
// with a reason, and other names echo what was decoded. The counter goes up first, so failed runs
// count as well.
asio::awaitable<Outcome<json::value>> echo(HandlerContext& ctx, Locator where, Packages body) {
  ++handler_runs;
  if (where.name == "fail") co_return tl::unexpected(RequestError::NotConnected);
  if (where.name == "refuse") {
    // Going through the context attaches a reason to the error; it comes back as the detail in the
    // answer and as the reason in the log line.
    co_return tl::unexpected(
        ctx.refuse(RequestError::InvalidArguments, "name: refused on purpose"));
  }
  // Boost.JSON objects keep insertion order, and a test compares the serialised text exactly, so
  // the order of these assignments matters.
  json::object out;
  out["name"] = where.name;
  out["index"] = where.index ? json::value(*where.index) : json::value(nullptr);
  out["count"] = body.packages.size();
  // Adds up the decoded string lengths without quotes or commas: "ab" and "cdef" give 6.
  std::size_t total = 0;
  for (const auto& p : body.packages) total += p.size();
  out["bytes"] = total;
  co_return json::value(std::move(out));
}

// Hands the request bytes back unchanged, which shows that a raw body is neither decoded nor
// checked for its media type.
asio::awaitable<Outcome<BinaryBody>> raw_echo(HandlerContext&, std::string body) {
  co_return BinaryBody{std::move(body), nullptr};
}

asio::awaitable<Outcome<std::nullptr_t>> null_reply(HandlerContext&) { co_return nullptr; }

EndpointGroup test_endpoints() {
  EndpointGroup group;
  // The template arguments name the decoders in the order of the handler's parameters after the
  // context. input_names follows the same order and labels those inputs in the span, here query=
  // and payload=.
  group.routes.push_back(make_route<Query<Locator>, Json<Packages>>(
      http::verb::put, "/test/echo",
      {.operation_id = "echo", .tag = "test", .summary = "Echo.", .responses = {{"200", "ok"}}},
      {.target = "tarnserve::web_api::test", .input_names = {"query", "payload"}}, echo));
  group.routes.push_back(make_route<RawBody>(
      http::verb::put, "/test/raw",
      {.operation_id = "raw_echo", .tag = "test", .summary = "Raw.", .responses = {{"200", "ok"}}},
      {.target = "tarnserve::web_api::test"}, raw_echo));
  // With no inputs listed, the route takes no body: its body limit is 0 and its document has no
  // 413.
  group.routes.push_back(make_route<>(http::verb::get, "/test/null",
                                      {.operation_id = "null_reply",
                                       .tag = "test",
                                       .summary = "Null.",
                                       .responses = {{"200", "ok"}}},
                                      {.target = "tarnserve::web_api::test"}, null_reply));
  // Registered by hand under the model's schema_name, since the route refers to the schema by that
  // name alone.
  group.schemas["Packages"] = json::object{{"type", "object"}};
  return group;
}

// GoogleTest builds a new fixture object for each test, so every test gets its own router with the
// three test routes.
class TypedHandlers : public testing::Test {
 protected:
  Router router{test_state(), [] {
                  std::vector<EndpointGroup> groups;
                  groups.push_back(test_endpoints());
                  return groups;
                }()};

  HttpResponse call(HttpRequest req) { return run(router.handle(std::move(req))); }
};

TEST_F(TypedHandlers, DecodesInputsAndAnswersJson) {
  // Covers two conversions at once: the plus in the query becomes a space, and a media type with a
  // charset parameter still counts as JSON.
  auto res = call(make_request(http::verb::put, "/test/echo?name=a+b&index=3",
                               R"({"packages":["ab","cdef"]})", "application/json; charset=utf-8"));
  ASSERT_EQ(res.result_int(), 200) << res.body();
  EXPECT_EQ(res[http::field::content_type], "application/json");
  EXPECT_EQ(res.body(), R"({"name":"a b","index":3,"count":2,"bytes":6})");

  res = call(make_request(http::verb::get, "/test/null"));
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body(), "null");

  // The length is given explicitly because the first byte is NUL and would otherwise end the
  // string at once.
  res =
      call(make_request(http::verb::put, "/test/raw", std::string("\0\xff\x01", 3), "text/plain"));
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res[http::field::content_type], "application/octet-stream");
  EXPECT_EQ(res.body(), std::string("\0\xff\x01", 3));
}

TEST_F(TypedHandlers, RejectsUndecodableInputsBeforeTheHandlerRuns) {
  struct Case {
    std::string target;
    std::string body;
    std::string content_type;
    unsigned status;
    std::string body_prefix;
  };
  // A valid body, so that the rows which use it can be refused only for their query or their
  // content type.
  const std::string good = R"({"packages":[]})";
  // The rows follow the order of the checks: query, then media type, then JSON syntax, then the
  // target type. Syntax errors are 400 and type errors 422. In the trailing-characters row the
  // object fills columns 1 to 15, a space is column 16, and the stray "[" stands at column 17.
  // 4294967296 is 2^32, one more than the index can hold.
  const Case cases[] = {
      {"/test/echo", good, "application/json", 400,
       "Failed to deserialize query string: missing field `name`"},
      {"/test/echo?name=x&index=abc", good, "application/json", 400,
       "Failed to deserialize query string: invalid value for field `index`: invalid digit"},
      {"/test/echo?name=x&name=y", good, "application/json", 400,
       "Failed to deserialize query string: duplicate field `name`"},
      {"/test/echo?name=x&index=4294967296", good, "application/json", 400,
       "Failed to deserialize query string: "},
      // The query is checked before the body.
      {"/test/echo", "{", "text/plain", 400, "Failed to deserialize query string: "},
      {"/test/echo?name=x", good, "", 415,
       "Expected request with `Content-Type: application/json`"},
      {"/test/echo?name=x", good, "text/plain", 415,
       "Expected request with `Content-Type: application/json`"},
      {"/test/echo?name=x", good, "application/jsonx", 415,
       "Expected request with `Content-Type: application/json`"},
      {"/test/echo?name=x", "", "application/json", 400,
       "Failed to parse the request body as JSON: "},
      {"/test/echo?name=x", R"({"packages":[)", "application/json", 400,
       "Failed to parse the request body as JSON: "},
      {"/test/echo?name=x", "{\n  \"packages\": [] ,,\n}", "application/json", 400,
       "Failed to parse the request body as JSON: "},
      {"/test/echo?name=x", R"({"packages":[]} [])", "application/json", 400,
       "Failed to parse the request body as JSON: trailing characters at line 1 column 17"},
      {"/test/echo?name=x", R"([])", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: invalid type: sequence, "
       "expected struct Packages"},
      {"/test/echo?name=x", R"({})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: missing field `packages`"},
      {"/test/echo?name=x", R"({"packages":"ab"})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: packages: invalid type: "
       "string \"ab\", expected a sequence"},
      {"/test/echo?name=x", R"({"packages":["ab",5]})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: packages[1]: invalid type: "
       "integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body + " " + c.content_type);
    // Taken before each call, because earlier tests may already have run the handler.
    const int runs_before = handler_runs.load();
    auto res = call(make_request(http::verb::put, c.target, c.body, c.content_type));
    EXPECT_EQ(res.result_int(), c.status);
    // Decoder refusals are plain text, unlike errors from the handler itself, which are JSON with
    // an error_id.
    EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_TRUE(res.body().starts_with(c.body_prefix)) << res.body();
    EXPECT_EQ(handler_runs.load(), runs_before);
  }
}

TEST_F(TypedHandlers, AcceptsBodiesOfSeveralMegabytes) {
  std::string body = R"({"packages":[)";
  const std::string item = "\"" + std::string(1000, 'a') + "\"";
  // The comma goes before each item but the first, as JSON allows none at the end. Each of the
  // 6000 items has 1000 letters between quotes, so the letters alone make 6,000,000 bytes, the
  // figure checked at the end.
  for (int i = 0; i < 6000; ++i) body += (i ? "," : "") + item;
  body += "]}";
  ASSERT_GT(body.size(), 6'000'000u);
  auto res = call(make_request(http::verb::put, "/test/echo?name=big", body, "application/json"));
  ASSERT_EQ(res.result_int(), 200) << res.body().substr(0, 200);
  EXPECT_EQ(json::parse(res.body()).at("bytes").as_int64(), 6'000'000);
}

TEST_F(TypedHandlers, HandlerErrorsAreAnsweredAndLoggedInTheHandlerSpan) {
  // Only one capture of stdout can be active at a time, so the first is closed before the second
  // case below starts its own. The log line must be written by the time call returns, because the
  // output is read straight after.
  testing::internal::CaptureStdout();
  auto res = call(make_request(http::verb::put, "/test/echo?name=fail", R"({"packages":["a"]})",
                               "application/json"));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(res.result_int(), 409);
  EXPECT_EQ(
      res.body(),
      R"({"error_id":4,"message":"there is no connection","detail":"there is no connection"})");
  // One ERROR line inside the span named after the operation, with the state and the
  // inputs recorded as span fields.
  const auto at = out.find(" ERROR ");
  ASSERT_NE(at, std::string::npos) << out;
  // Cuts out the text from the level up to the line's end, so the checks below cannot be met by
  // some other line.
  const std::string line = out.substr(at, out.find('\n', at) - at);
  EXPECT_NE(line.find(" echo"), std::string::npos) << line;
  EXPECT_NE(line.find("error=there is no connection"), std::string::npos) << line;
  // Stops at the opening quote because the path that follows depends on the machine's temporary
  // directory.
  EXPECT_NE(line.find(R"(state=ServerState { output_root: ")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"(query=Locator { name: "fail", index: None })"), std::string::npos) << line;
  EXPECT_NE(line.find("payload=Packages { count: 1 }"), std::string::npos) << line;
  // A second ERROR further on would mean that the same failure was logged twice.
  EXPECT_EQ(out.find(" ERROR ", at + 1), std::string::npos) << out;
  // Without a reason from the handler the field is left out rather than written empty.
  EXPECT_EQ(line.find("reason="), std::string::npos) << line;

  // A handler that says why it refuses: the reason is a field of the same ERROR line.
  testing::internal::CaptureStdout();
  res = call(make_request(http::verb::put, "/test/echo?name=refuse", R"({"packages":[]})",
                          "application/json"));
  const std::string refused = testing::internal::GetCapturedStdout();
  EXPECT_EQ(res.result_int(), 400);
  // ... and the client reads it as the detail.
  EXPECT_EQ(res.body(),
            R"({"error_id":1,"message":"invalid arguments","detail":"name: refused on purpose"})");
  EXPECT_NE(refused.find("error=invalid arguments reason=name: refused on purpose"),
            std::string::npos)
      << refused;
}

TEST_F(TypedHandlers, InputModelsDocumentTheirOperation) {
  const auto& op = router.openapi_document().at("paths").at("/test/echo").at("put");
  const auto& params = op.at("parameters").as_array();
  ASSERT_EQ(params.size(), 2u);
  EXPECT_EQ(params[0].at("name"), "name");
  EXPECT_EQ(params[0].at("in"), "query");
  // Required because the member is a plain string; the index after it is a std::optional and so is
  // not.
  EXPECT_EQ(params[0].at("required"), true);
  EXPECT_EQ(params[1].at("required"), false);
  EXPECT_EQ(op.at("requestBody").at("content").at("application/json").at("schema").at("$ref"),
            "#/components/schemas/Packages");
  EXPECT_EQ(op.at("operationId"), "echo");

  // Every refusal of the decoders is listed, in status order, with the media type it comes
  // in (413 is the plain-text answer given from the request head); a status without a
  // handler error has no JSON error body.
  std::vector<std::string> statuses;
  // Collected as a list, not a set, so that the comparison also checks the order of the statuses.
  for (const auto& [status, response] : op.at("responses").as_object())
    statuses.emplace_back(status);
  EXPECT_EQ(statuses, (std::vector<std::string>{"200", "400", "413", "415", "422"}));
  // A status that is not listed makes at() throw and fails the test, while a listed status without
  // content gives an empty set.
  const auto media = [&](std::string_view status) {
    std::set<std::string> types;
    if (const auto* content = op.at("responses").at(status).as_object().if_contains("content")) {
      for (const auto& [type, _] : content->as_object()) types.emplace(type);
    }
    return types;
  };
  // The route declares only 200, so this 400 comes from the decoders alone and has plain text as
  // its single media type.
  EXPECT_EQ(media("400"), (std::set<std::string>{"text/plain"}));
  EXPECT_EQ(media("413"), (std::set<std::string>{"text/plain"}));
  EXPECT_EQ(media("415"), (std::set<std::string>{"text/plain"}));
  EXPECT_EQ(media("422"), (std::set<std::string>{"text/plain"}));
  // A raw body can only be too large.
  const auto& raw = router.openapi_document().at("paths").at("/test/raw").at("put").at("responses");
  // The two are the declared 200 and the 413 checked next; a raw body adds no 400, 415 or 422.
  EXPECT_EQ(raw.as_object().size(), 2u);
  EXPECT_NE(raw.as_object().if_contains("413"), nullptr);
}

TEST(OpenApi, HandlerErrorsAndDecoderRejectionsShareAStatus) {
  // 409 is declared before 400 on purpose: the last check expects the document to sort them.
  openapi::Operation op{.operation_id = "op",
                        .tag = "t",
                        .summary = "s",
                        .responses = {{"200", "ok"}, {"409", "no link"}, {"400", "bad value"}}};
  // Adds the query decoder's refusal to the operation, so it has to run before operation_object
  // builds the JSON.
  openapi::document_query(op);
  const json::object doc = openapi::operation_object(op);
  const auto& responses = doc.at("responses").as_object();
  // The handler's description stays; the plain-text rejection joins the JSON error body.
  EXPECT_EQ(responses.at("400").at("description"), "bad value");
  const auto& bad = responses.at("400").at("content").as_object();
  EXPECT_EQ(bad.size(), 2u);
  EXPECT_EQ(bad.at("text/plain").at("schema").at("type"), "string");
  const auto& error = bad.at("application/json").at("schema");
  EXPECT_EQ(error.at("required"), (json::array{"error_id", "message", "detail"}));
  EXPECT_EQ(error.at("properties").at("detail").at("type"), "string");
  // The kinds answered with 400, by number and message.
  EXPECT_EQ(error.at("properties").at("error_id").at("enum"), (json::array{1, 5, 7, 8, 9, 10}));
  const auto& conflict = responses.at("409").at("content").at("application/json").at("schema");
  // The six kinds with status 409, in the order of their numbers: 2, 4, 14, 15, 16 and 17.
  EXPECT_EQ(conflict.at("properties").at("message").at("enum"),
            (json::array{"invalid connection type", "there is no connection",
                         "acquisition is the current output", "there is no output acquisition",
                         "acquisition holds no events", "the acquisition's model has no parser"}));
  // No decoder answers 409, so only the JSON error body is listed.
  EXPECT_EQ(responses.at("409").at("content").as_object().size(), 1u);
  EXPECT_EQ(responses.at("200").as_object().if_contains("content"), nullptr);
  std::vector<std::string> order;
  for (const auto& [status, _] : responses) order.emplace_back(status);
  EXPECT_EQ(order, (std::vector<std::string>{"200", "400", "409"}));
}

TEST(Router, OnlyRoutesWithABodyInputTakeABodyAndDocumentItsLimit) {
  std::vector<EndpointGroup> groups;
  groups.push_back(test_endpoints());
  // An unusual limit passed as the third argument, so a match shows that the value given is used
  // and not some default.
  const Router router(test_state(), std::move(groups), 1234);
  struct Case {
    http::verb method;
    std::string path;
    std::uint64_t limit;
  };
  // Zero stands for "takes no body", and an unknown path or a wrong method gets it as well. A
  // known path is not enough: GET on /test/echo gives 0 although PUT gives 1234.
  const Case cases[] = {
      {http::verb::put, "/test/echo", 1234},                                      // Json<T>
      {http::verb::put, "/test/raw", 1234},                                       // RawBody
      {http::verb::get, "/test/null", 0},                                         // no body input
      {http::verb::head, "/test/null", 0},   {http::verb::get, "/test/echo", 0},  // wrong method
      {http::verb::put, "/no/such/path", 0}, {http::verb::get, "/openapi.json", 0},
      {http::verb::get, "/api", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(router.body_limit(c.method, c.path), c.limit);
  }
  const auto& paths = router.openapi_document().at("paths");
  for (const auto* path : {"/test/echo", "/test/raw"}) {
    SCOPED_TRACE(path);
    const auto& refused = paths.at(path).at("put").at("responses").at("413");
    EXPECT_EQ(refused.at("content").at("text/plain").at("schema").at("type"), "string");
  }
  EXPECT_EQ(paths.at("/test/null").at("get").at("responses").as_object().if_contains("413"),
            nullptr);
}

// ---------------------------------------------------------------- routing and the document

TEST(Router, AnswersByExactPathAndMethod) {
  // Uses the application's real endpoint groups instead of the test routes.
  Router router(test_state(), api_endpoint_groups());
  struct Case {
    http::verb method;
    std::string target;
    unsigned status;
    std::string allow;
  };
  // A known path with the wrong method is 405 and names the right one in Allow; an unknown path is
  // 404. Paths match exactly, so a trailing slash makes another path, but the query is not part of
  // the match: "/openapi.json?x=1" is served.
  const Case cases[] = {
      {http::verb::get, "/no/such/path", 404, ""},
      {http::verb::get, "/index", 404, ""},
      {http::verb::get, "/openapi.json/", 404, ""},
      {http::verb::get, "/server/shutdown/", 404, ""},
      {http::verb::get, "/server/shutdown", 405, "PUT"},
      {http::verb::post, "/openapi.json", 405, "GET"},
      {http::verb::delete_, "/", 405, "GET"},
      {http::verb::put, "/api", 405, "GET"},
      {http::verb::get, "/api/no-such-asset.js", 404, ""},
      {http::verb::get, "/apix", 404, ""},
      {http::verb::get, "/openapi.json?x=1", 200, ""},
      {http::verb::get, "/api", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = run(router.handle(make_request(c.method, c.target)));
    EXPECT_EQ(res.result_int(), c.status);
    // Beast returns an empty string for a field that is not there, so an empty entry in the table
    // means no Allow header.
    EXPECT_EQ(res[http::field::allow], c.allow);
  }
  auto root = run(router.handle(make_request(http::verb::get, "/")));
  auto index = run(router.handle(make_request(http::verb::get, "/index.html")));
  EXPECT_EQ(root.result_int(), 200);
  EXPECT_EQ(root[http::field::content_type], "text/html; charset=utf-8");
  EXPECT_EQ(root.body(), index.body());
  EXPECT_NE(root.body().find("Tarn Hardware Server - Debug Panel"), std::string::npos);
}

// Every "$ref" in `v`.
void collect_refs(const json::value& v, std::vector<std::string>& refs) {
  if (v.is_object()) {
    for (const auto& [k, member] : v.get_object()) {
      if (k == "$ref" && member.is_string()) refs.emplace_back(member.get_string());
      collect_refs(member, refs);
    }
  } else if (v.is_array()) {
    for (const auto& item : v.get_array()) collect_refs(item, refs);
  }
}

TEST(OpenApi, DocumentListsExactlyTheServedOperations) {
  Router router(test_state(), api_endpoint_groups());
  auto served = run(router.handle(make_request(http::verb::get, "/openapi.json")));
  ASSERT_EQ(served.result_int(), 200);
  EXPECT_EQ(served[http::field::content_type], "application/json");
  const json::value doc = json::parse(served.body());
  // Compares the parsed text with the document in memory. Equality of Boost.JSON objects ignores
  // member order, so order has its own test below.
  EXPECT_EQ(doc, json::value(router.openapi_document()));

  // The last part of the version is left open; only the 3.0 line is fixed.
  EXPECT_TRUE(doc.at("openapi").as_string().starts_with("3.0."));
  EXPECT_EQ(doc.at("info").at("title"), "tarnserve");
  EXPECT_EQ(doc.at("info").at("version"), "0.2.10");
  EXPECT_NE(doc.at("info").at("description").as_string().find("Tarnlink"), json::string::npos);
  EXPECT_EQ(doc.at("info").at("license").at("name"), "");
  EXPECT_FALSE(doc.at("info").at("contact").at("email").as_string().empty());

  // Served routes -> document.
  std::set<std::string> operation_ids;
  for (const auto& route : router.routes()) {
    std::string method(http::to_string(route.method));
    // to_string gives "GET", while OpenAPI uses lower-case method names as keys.
    for (auto& ch : method) ch = static_cast<char>(std::tolower(ch));
    SCOPED_TRACE(route.operation.operation_id);
    const auto* item = doc.at("paths").as_object().if_contains(route.path);
    ASSERT_NE(item, nullptr);
    const auto* op = item->as_object().if_contains(method);
    ASSERT_NE(op, nullptr);
    EXPECT_EQ(op->at("operationId").as_string(), route.operation.operation_id);
    // insert reports false when the id is already in the set, which is how a duplicate shows up.
    EXPECT_TRUE(operation_ids.insert(route.operation.operation_id).second) << "duplicate id";
    EXPECT_FALSE(op->at("responses").as_object().empty());
  }
  // Document -> served routes, and every listed tag is used.
  std::size_t documented = 0;
  std::set<std::string> used_tags;
  for (const auto& [path, item] : doc.at("paths").as_object()) {
    for (const auto& [method, op] : item.as_object()) {
      ++documented;
      std::string upper(method);
      // string_to_verb knows only the upper-case spelling; with "get" it would return the unknown
      // verb and the route would not be found.
      for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
      // Each member of a path item is taken for a method, so a member shared by the whole path
      // would fail here.
      EXPECT_TRUE(router.serves(http::string_to_verb(upper), path)) << method << " " << path;
      for (const auto& tag : op.at("tags").as_array())
        used_tags.insert(std::string(tag.as_string()));
    }
  }
  // Together with the two loops this makes the match one to one. Two routes with the same path and
  // method would share one document entry and leave this count short.
  EXPECT_EQ(documented, router.routes().size());
  std::set<std::string> listed_tags;
  for (const auto& tag : doc.at("tags").as_array()) {
    listed_tags.insert(std::string(tag.at("name").as_string()));
  }
  // Equal sets rule out both a listed tag that no operation uses and a used tag that is not
  // listed.
  EXPECT_EQ(listed_tags, used_tags);
  EXPECT_TRUE(listed_tags.contains("config"));

  // Every reference resolves to a registered component schema.
  std::vector<std::string> refs;
  collect_refs(doc, refs);
  for (const auto& ref : refs) {
    // Has to leave the test on failure: the substr below assumes the leading part is there and
    // would throw on a shorter string.
    ASSERT_TRUE(ref.starts_with("#/components/schemas/")) << ref;
    EXPECT_NE(doc.at("components")
                  .at("schemas")
                  .as_object()
                  .if_contains(ref.substr(std::string("#/components/schemas/").size())),
              nullptr)
        << ref;
  }
}

TEST(OpenApi, OperationsAreGroupedByTagInDeclarationOrder) {
  // Builds a GET route in which only path, id and tag vary, so the order checked below can come
  // from nothing else.
  auto route = [](std::string path, std::string id, std::string tag) {
    return make_route<>(http::verb::get, std::move(path),
                        {.operation_id = std::move(id),
                         .tag = std::move(tag),
                         .summary = "s",
                         .responses = {{"200", "ok"}}},
                        {.target = "tarnserve::web_api::test"}, null_reply);
  };
  // The tags alternate across two groups, zeta before alpha in each, so both the grouping and the
  // sorting have something to change.
  EndpointGroup first;
  first.routes.push_back(route("/z/one", "z_one", "zeta"));
  first.routes.push_back(route("/a/two", "a_two", "alpha"));
  EndpointGroup second;
  second.routes.push_back(route("/z/three", "z_three", "zeta"));
  second.routes.push_back(route("/a/four", "a_four", "alpha"));
  std::vector<EndpointGroup> groups;
  groups.push_back(std::move(first));
  groups.push_back(std::move(second));
  Router router(test_state(), std::move(groups));
  std::vector<std::string> order;
  for (const auto& [path, item] : router.openapi_document().at("paths").as_object()) {
    order.emplace_back(std::string_view(path));
  }
  // alpha comes before zeta, and within a tag the declaration order holds across groups. Sorting
  // by path would have put "/a/four" before "/a/two".
  EXPECT_EQ(order, (std::vector<std::string>{"/a/two", "/a/four", "/z/one", "/z/three"}));
  const auto& tags = router.openapi_document().at("tags").as_array();
  ASSERT_EQ(tags.size(), 2u);
  // The tag list is alphabetical as well, although zeta was declared first.
  EXPECT_EQ(tags[0].at("name"), "alpha");
  EXPECT_EQ(tags[1].at("name"), "zeta");
}

}  // namespace
}  // namespace tarn

// Handler spans are checked on the console output, so this process installs the logger.
int main(int argc, char** argv) {
  // Runs first so that GoogleTest takes its own options out of the argument list.
  testing::InitGoogleTest(&argc, argv);
  tarn::log::LogHandler handler;
  handler.directory = tarn::test_files::process_temp_dir() / "logs";
  handler.console_details = false;
  // The logger must be in place before the tests run, since the span test reads its output. Exit
  // code 2 tells a failed installation from failed tests, for which RUN_ALL_TESTS returns 1.
  if (!tarn::log::LogHandler::install(std::move(handler))) return 2;
  return RUN_ALL_TESTS();
}
