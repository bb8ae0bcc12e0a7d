/*
 * Turns the text and JSON of an HTTP request into checked values, or into an explanation of why
 * they are refused. A query string is split and decoded once by QueryParams::parse and then looked
 * up by key, while json_body checks the content type, parses one complete JSON value and rejects
 * anything after it. The number and boolean readers work on either source and report failure as
 * plain text, which query_rejection and json_shape_rejection wrap with a status. A Rejection
 * becomes an actual response only in to_response. Nothing here keeps state between requests.
 */
#include "server/request_decode.h"

#include <algorithm>
#include <cctype>

#include <boost/beast/http/field.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/serialize.hpp>

#include "base/hex.h"

namespace tarn {

namespace http = boost::beast::http;
namespace json = boost::json;

// The 11 is Beast's notation for HTTP/1.1. Content-Length is not set here.
HttpResponse to_response(const Rejection& rejection) {
  HttpResponse res{rejection.status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = rejection.body;
  return res;
}

// Without a '?', find gives npos and substr returns the whole target. The result is a view into
// the caller's text.
std::string_view target_path(std::string_view target) { return target.substr(0, target.find('?')); }

// Cuts at the first '?' only, so "/a?b=1?c" gives "b=1?c". No '?' and nothing after it both give
// an empty view.
std::string_view target_query(std::string_view target) {
  auto mark = target.find('?');
  return mark == std::string_view::npos ? std::string_view{} : target.substr(mark + 1);
}

namespace detail {

namespace {

// Integers read like the usual "parse from decimal text": an optional sign ('+' for
// unsigned), then digits only.
tl::expected<std::uint64_t, std::string> magnitude(std::string_view digits) {
  // Checked before from_chars, which would stop at the first other character and accept "12a" as
  // 12. Once this holds, running out of 64 bits is the one failure left. Leading zeros pass: "007"
  // is 7.
  bool all_digits = !digits.empty() && std::all_of(digits.begin(), digits.end(),
                                                   [](char c) { return c >= '0' && c <= '9'; });
  if (!all_digits) return tl::unexpected(std::string("invalid digit found in string"));
  std::uint64_t value = 0;
  auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (parsed.ec == std::errc::result_out_of_range) {
    return tl::unexpected(std::string("number too large to fit in target type"));
  }
  return value;
}

}  // namespace

tl::expected<std::uint64_t, std::string> parse_unsigned_text(std::string_view text,
                                                             std::uint64_t max) {
  if (text.empty()) return tl::unexpected(std::string("cannot parse integer from empty string"));
  // Only one sign is dropped: "+" leaves an empty text and "++5" leaves "+5", and magnitude
  // refuses both as invalid digits.
  if (text.front() == '+') text.remove_prefix(1);
  auto value = magnitude(text);
  // A value that fits 64 bits but not the target gets the same words as one that overflows: with a
  // max of 255, "256" and a 30-digit number read alike.
  if (value && *value > max) {
    return tl::unexpected(std::string("number too large to fit in target type"));
  }
  return value;
}

// Reads the sign apart from the digits, so that magnitude can work unsigned and each side can be
// compared with its own limit.
tl::expected<std::int64_t, std::string> parse_signed_text(std::string_view text, std::int64_t min,
                                                          std::int64_t max) {
  if (text.empty()) return tl::unexpected(std::string("cannot parse integer from empty string"));
  bool negative = text.front() == '-';
  if (negative || text.front() == '+') text.remove_prefix(1);
  auto value = magnitude(text);
  if (!value) {
    // Matches on the wording of magnitude's error, so the two texts must change together. Without
    // this, a long negative number would be reported as too large.
    if (negative && value.error().starts_with("number too large")) {
      return tl::unexpected(std::string("number too small to fit in target type"));
    }
    return tl::unexpected(std::move(value.error()));
  }
  if (negative) {
    // -(2^63) is representable although 2^63 is not.
    if (*value > static_cast<std::uint64_t>(-(min + 1)) + 1) {
      return tl::unexpected(std::string("number too small to fit in target type"));
    }
    // Negates in unsigned arithmetic, where wrapping is defined: 128 becomes 2^64 - 128, which
    // converts to -128.
    return static_cast<std::int64_t>(0 - *value);
  }
  if (*value > static_cast<std::uint64_t>(max)) {
    return tl::unexpected(std::string("number too large to fit in target type"));
  }
  return static_cast<std::int64_t>(*value);
}

tl::expected<bool, std::string> parse_bool_text(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return tl::unexpected(std::string("provided string was not `true` or `false`"));
}

std::string describe_json(const json::value& value) {
  switch (value.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return fmt::format("boolean `{}`", value.get_bool());
    case json::kind::int64: return fmt::format("integer `{}`", value.get_int64());
    case json::kind::uint64: return fmt::format("integer `{}`", value.get_uint64());
    case json::kind::double_: return fmt::format("floating point `{}`", value.get_double());
    // Serializing adds the quotes and escapes control characters, so the client's text cannot
    // break up the message.
    case json::kind::string: return fmt::format("string {}", json::serialize(value));
    case json::kind::array: return "sequence";
    case json::kind::object: return "map";
  }
  // Reached only if kind() matches none of the cases. With no default label, compilers can still
  // warn about a missing one.
  return "value";
}

std::string unexpected_json(const json::value& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json(value), expected);
}

tl::expected<std::uint64_t, std::string> json_unsigned(const json::value& value, std::uint64_t max,
                                                       std::string_view name) {
  std::uint64_t v = 0;
  // Boost.JSON's parser stores an integer as int64 when it fits and as uint64 only above that, so
  // both kinds must be accepted. 5.0 is a double and is refused as a wrong type.
  if (value.is_uint64()) {
    v = value.get_uint64();
  } else if (value.is_int64() && value.get_int64() >= 0) {
    v = static_cast<std::uint64_t>(value.get_int64());
  } else if (value.is_int64()) {
    return tl::unexpected(
        fmt::format("invalid value: {}, expected {}", describe_json(value), name));
  } else {
    return tl::unexpected(unexpected_json(value, name));
  }
  if (v > max) {
    return tl::unexpected(
        fmt::format("invalid value: {}, expected {}", describe_json(value), name));
  }
  return v;
}

tl::expected<std::int64_t, std::string> json_signed(const json::value& value, std::int64_t min,
                                                    std::int64_t max, std::string_view name) {
  std::int64_t v = 0;
  if (value.is_int64()) {
    // The limit is compared before the cast, as a uint64 above the int64 range would turn
    // negative.
    v = value.get_int64();
  } else if (value.is_uint64() && value.get_uint64() <= static_cast<std::uint64_t>(max)) {
    v = static_cast<std::int64_t>(value.get_uint64());
  } else if (value.is_uint64()) {
    return tl::unexpected(
        fmt::format("invalid value: {}, expected {}", describe_json(value), name));
  } else {
    return tl::unexpected(unexpected_json(value, name));
  }
  if (v < min || v > max) {
    return tl::unexpected(
        fmt::format("invalid value: {}, expected {}", describe_json(value), name));
  }
  return v;
}

}  // namespace detail

namespace {

// Form decoding: '+' is a space and "%XY" the byte XY. An escape that is not '%' followed by
// two hexadecimal digits stays as written; `malformed` tells the caller it happened.
std::string form_decode(std::string_view text, bool& malformed) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      // Both digits must lie inside the text, so "%4" at the end counts as malformed. "%41" gives
      // 4 * 16 + 1 = 65, the letter 'A'. Output is not decoded again: "%2B" yields a real '+'.
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
               hex_digit_value(text[i + 2]) >= 0) {
      out.push_back(
          static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2])));
      i += 2;
    } else {
      // The flag is only ever raised, so one variable can serve a key and its value in turn.
      if (c == '%') malformed = true;
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

QueryParams QueryParams::parse(std::string_view text) {
  // Lenient on purpose: clients leave brackets, braces, quotes and UTF-8 unencoded, and
  // a key nobody reads must not decide the fate of the request. Only '&' and the first '='
  // of each piece have a meaning; every other byte is data.
  QueryParams out;
  std::size_t start = 0;
  for (;;) {
    const auto amp = text.find('&', start);
    const auto end = amp == std::string_view::npos ? text.size() : amp;
    const std::string_view piece = text.substr(start, end - start);
    // A bare "&&" or a trailing '&' holds no parameter.
    if (!piece.empty()) {
      const auto eq = piece.find('=');
      bool malformed = false;
      // Decoding comes after splitting, so "%26" and "%3D" stay data. "a=b=c" gives key "a" with
      // value "b=c", and "a" alone gives an empty value.
      std::string key = form_decode(piece.substr(0, eq), malformed);
      std::string value = eq == std::string_view::npos
                              ? std::string()
                              : form_decode(piece.substr(eq + 1), malformed);
      out.entries_.push_back(Entry{std::move(key), std::move(value), malformed});
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

// Returns the values in query order, repeats included, and an empty list when the key is absent.
// The views point into this object's entries and must not outlive it.
tl::expected<std::vector<std::string_view>, std::string> QueryParams::lookup(
    std::string_view key) const {
  std::vector<std::string_view> found;
  for (const auto& entry : entries_) {
    if (entry.key != key) continue;
    // Taking "%zz" for the three characters it shows would silently change what a client
    // meant to send; for a key the endpoint reads, that is refused.
    if (entry.malformed) {
      return tl::unexpected(fmt::format(
          "invalid percent-encoding in field `{}`: '%' must be followed by two hexadecimal "
          "digits (write a literal '%' as %25)",
          key));
    }
    found.push_back(entry.value);
  }
  return found;
}

// Like lookup, but a value with a broken escape is returned as written instead of refused.
std::vector<std::string_view> QueryParams::values(std::string_view key) const {
  std::vector<std::string_view> found;
  for (const auto& entry : entries_) {
    if (entry.key == key) found.push_back(entry.value);
  }
  return found;
}

tl::expected<JsonFields, std::string> JsonFields::of(const json::value& value,
                                                     std::string_view what) {
  // get_object requires an object, so the kind is tested first.
  if (!value.is_object()) return tl::unexpected(detail::unexpected_json(value, what));
  return JsonFields(value.get_object());
}

Rejection query_rejection(std::string_view explanation) {
  return Rejection{http::status::bad_request,
                   fmt::format("Failed to deserialize query string: {}", explanation)};
}

// Answers 422 for JSON that parsed but has the wrong shape, where a syntax error gets 400.
Rejection json_shape_rejection(std::string_view explanation) {
  return Rejection{
      http::status::unprocessable_entity,
      fmt::format("Failed to deserialize the JSON body into the target type: {}", explanation)};
}

QueryParams query_params(const HttpRequest& request) {
  return QueryParams::parse(target_query(request.target()));
}

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because tolower is undefined for negative values, which a plain
  // char can hold for non-ASCII bytes.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// "application/json" or a JSON-based type such as "application/problem+json"; parameters
// ("; charset=utf-8") do not matter.
bool is_json_content_type(std::string_view header) {
  // Trimming after the cut also removes a space before the ';'. "Application/JSON ; charset=utf-8"
  // becomes "application/json".
  std::string mime = lower(trim(header.substr(0, header.find(';'))));
  if (mime == "application/json") return true;
  return mime.starts_with("application/") && mime.ends_with("+json");
}

// Line and column (both counted from 1) of the byte at `offset`, for parse explanations.
std::pair<std::size_t, std::size_t> position(std::string_view text, std::size_t offset) {
  std::size_t line = 1;
  std::size_t column = 1;
  // Columns count bytes, so a two-byte UTF-8 character advances by 2. An offset past the end stops
  // at the end.
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return {line, column};
}

Rejection syntax_rejection(std::string_view what, std::string_view body, std::size_t offset) {
  auto [line, column] = position(body, offset);
  return Rejection{http::status::bad_request,
                   fmt::format("Failed to parse the request body as JSON: {} at line {} column {}",
                               what, line, column)};
}

}  // namespace

// An empty optional means the type is acceptable. A missing header is refused just like a wrong
// one.
std::optional<Rejection> json_content_type_rejection(const HttpRequest& request) {
  auto content_type = request.base().find(http::field::content_type);
  if (content_type == request.base().end() || !is_json_content_type(content_type->value())) {
    return Rejection{http::status::unsupported_media_type,
                     "Expected request with `Content-Type: application/json`"};
  }
  return std::nullopt;
}

tl::expected<json::value, Rejection> json_body(const HttpRequest& request) {
  if (auto refused = json_content_type_rejection(request))
    return tl::unexpected(std::move(*refused));
  const std::string& body = request.body();
  json::parse_options options;
  // Bounds nesting: a deeper body ends in a parse error.
  options.max_depth = 128;
  json::stream_parser parser({}, options);
  boost::system::error_code ec;
  std::size_t used = parser.write_some(body.data(), body.size(), ec);
  if (ec) return tl::unexpected(syntax_rejection(ec.message(), body, used));
  // write_some stops after one complete value; only whitespace may follow it.
  auto rest = std::string_view(body).substr(used);
  auto extra = rest.find_first_not_of(" \t\r\n");
  if (extra != std::string_view::npos) {
    return tl::unexpected(syntax_rejection("trailing characters", body, used + extra));
  }
  // Running out of input is no error to write_some, so an empty or cut-off body such as "[1," is
  // caught only here. A bare number also needs this call, since more digits could have followed.
  // It must succeed before release.
  parser.finish(ec);
  if (ec) return tl::unexpected(syntax_rejection(ec.message(), body, body.size()));
  return parser.release();
}

}  // namespace tarn
