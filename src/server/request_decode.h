// Turning a request's query string or JSON body into an endpoint's input model.
//
// A JSON input model declares how it is read, once, as a static member:
//   static tl::expected<T, std::string> from_json(const boost::json::value&);
// returning the explanation of a mismatch as the error; query models declare a field table
// instead (query_model.h). `decode_json` and `decode_query` turn failures into the
// plain-text rejections clients get before any handler runs: 400 "Failed to deserialize
// query string: ...", 415 for a body that is not declared as JSON, 400 "Failed to parse the
// request body as JSON: ..." and 422 "Failed to deserialize the JSON body into the target
// type: ...".
//
// QueryParams and JsonFields offer the usual field rules (required exactly once, optional,
// typed conversion with an explanation naming the field) so that models stay short.
// Thread safety: values only; no shared state.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/beast/http/status.hpp>
#include <boost/json/value.hpp>
#include <tl/expected.hpp>

#include "server/http_message.h"

namespace tarn {

// A request refused before its handler runs: a status and a plain-text body.
struct Rejection {
  boost::beast::http::status status;
  std::string body;
};

// The rejection as a response with Content-Type "text/plain; charset=utf-8".
HttpResponse to_response(const Rejection& rejection);

// The path of a request target (before any '?') and its query (after the first '?').
std::string_view target_path(std::string_view target);
std::string_view target_query(std::string_view target);

namespace detail {
tl::expected<std::uint64_t, std::string> parse_unsigned_text(std::string_view text,
                                                             std::uint64_t max);
tl::expected<std::int64_t, std::string> parse_signed_text(std::string_view text, std::int64_t min,
                                                          std::int64_t max);
tl::expected<bool, std::string> parse_bool_text(std::string_view text);
}  // namespace detail

// Converts one query value. Supported: std::string, bool ("true" or "false") and integers.
template <class T>
tl::expected<T, std::string> parse_query_value(std::string_view text) {
  if constexpr (std::is_same_v<T, std::string>) {
    return std::string(text);
  } else if constexpr (std::is_same_v<T, bool>) {
    return detail::parse_bool_text(text);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    return detail::parse_unsigned_text(text, std::numeric_limits<T>::max())
        .map([](std::uint64_t v) { return static_cast<T>(v); });
  } else if constexpr (std::is_integral_v<T>) {
    return detail::parse_signed_text(text, std::numeric_limits<T>::min(),
                                     std::numeric_limits<T>::max())
        .map([](std::int64_t v) { return static_cast<T>(v); });
  } else {
    static_assert(sizeof(T) == 0, "no query conversion for this type");
  }
}

// The query parameters of one request, in the order given. Keys may repeat; the typed
// accessors decide what a repeat means.
//
// Reading is lenient, as browsers and command-line clients send queries: the text is split
// at '&', each piece at its first '=', and both halves are form-decoded ('+' is a space,
// "%XY" the byte XY). Every other byte stands for itself, so unencoded brackets, braces,
// quotes, '|', '^', '<', '>', '\', '`' and raw UTF-8 are taken as they are. A '%' that
// does not start a valid escape is kept literally and marks its parameter: the typed
// accessors refuse such a parameter when the model reads it, and a key that no model reads
// never matters.
class QueryParams {
 public:
  struct Entry {
    std::string key;
    std::string value;
    bool malformed = false;  // an invalid percent-escape in the key or the value
  };

  static QueryParams parse(std::string_view query);  // what follows the '?' of the target

  const std::vector<Entry>& entries() const { return entries_; }
  // Every value given for `key`, in request order, as decoded (malformed ones included).
  std::vector<std::string_view> values(std::string_view key) const;
  // The same, or why a value of `key` cannot be trusted (an invalid percent-escape).
  tl::expected<std::vector<std::string_view>, std::string> lookup(std::string_view key) const;

  // The value of a key that must appear exactly once.
  template <class T>
  tl::expected<T, std::string> required(std::string_view key) const {
    auto found = optional<T>(key);
    if (!found) return tl::unexpected(std::move(found.error()));
    if (!*found) return tl::unexpected(fmt::format("missing field `{}`", key));
    return std::move(**found);
  }

  // The value of a key that may appear at most once; nullopt when absent.
  template <class T>
  tl::expected<std::optional<T>, std::string> optional(std::string_view key) const {
    auto found = lookup(key);
    if (!found) return tl::unexpected(std::move(found.error()));
    if (found->empty()) return std::optional<T>{};
    if (found->size() > 1) return tl::unexpected(fmt::format("duplicate field `{}`", key));
    auto value = parse_query_value<T>(found->front());
    if (!value) {
      return tl::unexpected(fmt::format("invalid value for field `{}`: {}", key, value.error()));
    }
    return std::optional<T>(std::move(*value));
  }

 private:
  std::vector<Entry> entries_;
};

namespace detail {
std::string describe_json(const boost::json::value& value);
std::string unexpected_json(const boost::json::value& value, std::string_view expected);
tl::expected<std::uint64_t, std::string> json_unsigned(const boost::json::value& value,
                                                       std::uint64_t max, std::string_view name);
tl::expected<std::int64_t, std::string> json_signed(const boost::json::value& value,
                                                    std::int64_t min, std::int64_t max,
                                                    std::string_view name);

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_signed_v<T>) {
    switch (sizeof(T)) {
      case 1: return "i8";
      case 2: return "i16";
      case 4: return "i32";
      default: return "i64";
    }
  } else {
    switch (sizeof(T)) {
      case 1: return "u8";
      case 2: return "u16";
      case 4: return "u32";
      default: return "u64";
    }
  }
}
}  // namespace detail

template <class T>
concept JsonModel = requires(const boost::json::value& v) {
  { T::from_json(v) } -> std::same_as<tl::expected<T, std::string>>;
};

// Converts a JSON value. Supported: boost::json::value, std::string, bool, integers,
// double, std::optional<U> (null gives nullopt), std::vector<U> and JSON models.
template <class T>
tl::expected<T, std::string> json_to(const boost::json::value& value) {
  if constexpr (std::is_same_v<T, boost::json::value>) {
    return value;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) return tl::unexpected(detail::unexpected_json(value, "a string"));
    return std::string(value.get_string());
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_bool()) return tl::unexpected(detail::unexpected_json(value, "a boolean"));
    return value.get_bool();
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    return detail::json_unsigned(value, std::numeric_limits<T>::max(), detail::integer_name<T>())
        .map([](std::uint64_t v) { return static_cast<T>(v); });
  } else if constexpr (std::is_integral_v<T>) {
    return detail::json_signed(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                               detail::integer_name<T>())
        .map([](std::int64_t v) { return static_cast<T>(v); });
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!value.is_number()) return tl::unexpected(detail::unexpected_json(value, "f64"));
    return static_cast<T>(value.to_number<double>());
  } else if constexpr (detail::IsOptional<T>::value) {
    if (value.is_null()) return T{};
    return json_to<typename T::value_type>(value).map([](auto v) { return T(std::move(v)); });
  } else if constexpr (detail::IsVector<T>::value) {
    if (!value.is_array()) return tl::unexpected(detail::unexpected_json(value, "a sequence"));
    T out;
    const auto& array = value.get_array();
    out.reserve(array.size());
    for (std::size_t i = 0; i < array.size(); ++i) {
      auto item = json_to<typename T::value_type>(array[i]);
      if (!item) return tl::unexpected(fmt::format("[{}]: {}", i, item.error()));
      out.push_back(std::move(*item));
    }
    return out;
  } else if constexpr (JsonModel<T>) {
    return T::from_json(value);
  } else {
    static_assert(sizeof(T) == 0, "no JSON conversion for this type");
  }
}

// The members of a JSON object, read field by field with explanations naming the field.
class JsonFields {
 public:
  // Fails unless `value` is an object; `what` names the expected model ("struct DataPackages").
  static tl::expected<JsonFields, std::string> of(const boost::json::value& value,
                                                  std::string_view what);

  // A member that must be present (a std::optional T still accepts null).
  template <class T>
  tl::expected<T, std::string> required(std::string_view key) const {
    const boost::json::value* member = object_->if_contains(key);
    if (!member) {
      if constexpr (detail::IsOptional<T>::value) return T{};
      return tl::unexpected(fmt::format("missing field `{}`", key));
    }
    return in_field<T>(key, *member);
  }

  // A member that may be absent or null.
  template <class T>
  tl::expected<std::optional<T>, std::string> optional(std::string_view key) const {
    const boost::json::value* member = object_->if_contains(key);
    if (!member || member->is_null()) return std::optional<T>{};
    return in_field<T>(key, *member).map([](T v) { return std::optional<T>(std::move(v)); });
  }

 private:
  explicit JsonFields(const boost::json::object& object) : object_(&object) {}

  template <class T>
  static tl::expected<T, std::string> in_field(std::string_view key,
                                               const boost::json::value& member) {
    auto converted = json_to<T>(member);
    if (!converted) {
      const std::string& why = converted.error();
      return tl::unexpected(why.starts_with('[') ? fmt::format("{}{}", key, why)
                                                 : fmt::format("{}: {}", key, why));
    }
    return converted;
  }

  const boost::json::object* object_;
};

// The request's query parameters.
QueryParams query_params(const HttpRequest& request);

// The 415 rejection of a request whose content type is not JSON; nullopt when it is.
std::optional<Rejection> json_content_type_rejection(const HttpRequest& request);

// The request body as a JSON value: 415 unless the content type is JSON
// ("application/json", parameters allowed), 400 when the body does not parse.
tl::expected<boost::json::value, Rejection> json_body(const HttpRequest& request);

Rejection query_rejection(std::string_view explanation);
Rejection json_shape_rejection(std::string_view explanation);

template <JsonModel T>
tl::expected<T, Rejection> decode_json(const HttpRequest& request) {
  auto body = json_body(request);
  if (!body) return tl::unexpected(std::move(body.error()));
  auto model = T::from_json(*body);
  if (!model) return tl::unexpected(json_shape_rejection(model.error()));
  return std::move(*model);
}

}  // namespace tarn
