// Query models declared once, as a table of their fields.
//
// A model lists its parameters in `static auto query_fields()`, a std::tuple of
//   query_field(&Model::member, "name", "description", schema, example)
// entries (a std::optional member is an optional parameter, any other a required one; a null
// example documents none) and of query_field_group(&Model::member) entries, which read,
// document and render the fields of another table model in their place. A group member of
// type std::optional<G> is present when any of G's parameters is given, and then needs all
// of G's required ones (G names itself with `query_group_name` for the rendering). From that one
// table come:
//   read_query<T>        the model from a query, in table order: the first failing field
//                        explains the refusal ("missing field `x`", "duplicate field `x`",
//                        "invalid value for field `x`: ...", see QueryParams);
//   query_parameters<T>  the OpenAPI Parameter objects, in table order;
//   describe_query       the span text "Name { x: ..., y: ... }", with `Name` taken from
//                        `static constexpr std::string_view query_model_name` and the
//                        parameter names as field names.
// Route inputs (route.h) read, document and render every query model this way.
// Thread safety: values and pure functions only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <tl/expected.hpp>

#include "server/openapi.h"
#include "server/request_decode.h"

namespace tarn {

template <class M, class V>
struct QueryField {
  V M::*member;
  std::string_view name;
  std::string_view description;
  boost::json::object schema;
  boost::json::value example;  // null: no example
};

template <class M, class V>
QueryField<M, V> query_field(V M::*member, std::string_view name, std::string_view description,
                             boost::json::object schema, boost::json::value example = nullptr) {
  return QueryField<M, V>{member, name, description, std::move(schema), std::move(example)};
}

template <class M, class G>
struct QueryFieldGroup {
  G M::*member;
};

template <class M, class G>
QueryFieldGroup<M, G> query_field_group(G M::*member) {
  return QueryFieldGroup<M, G>{member};
}

template <class T>
concept QueryModel = std::is_default_constructible_v<T> && requires { T::query_fields(); };

template <QueryModel T>
tl::expected<T, std::string> read_query(const QueryParams& query);
template <QueryModel T>
boost::json::array query_parameters();
template <QueryModel T>
std::string describe_query_fields(const T& model);
template <QueryModel T>
  requires requires { std::string_view(T::query_model_name); }
std::string describe_query(const T& model);

namespace detail {

template <class V>
std::string debug_value(const V& value) {
  if constexpr (std::is_same_v<V, std::string>) {
    return fmt::format("{:?}", value);
  } else if constexpr (IsOptional<V>::value) {
    return value ? fmt::format("Some({})", debug_value(*value)) : std::string("None");
  } else {
    return fmt::format("{}", value);
  }
}

template <class M, class V>
tl::expected<void, std::string> read_entry(const QueryParams& query, M& model,
                                           const QueryField<M, V>& field) {
  if constexpr (IsOptional<V>::value) {
    auto value = query.optional<typename V::value_type>(field.name);
    if (!value) return tl::unexpected(std::move(value.error()));
    model.*field.member = std::move(*value);
  } else {
    auto value = query.required<V>(field.name);
    if (!value) return tl::unexpected(std::move(value.error()));
    model.*field.member = std::move(*value);
  }
  return {};
}

// Whether the query names any parameter of the table model G.
template <QueryModel G>
bool mentions_any(const QueryParams& query) {
  bool any = false;
  std::apply([&](const auto&... entry) { ((any = any || !query.values(entry.name).empty()), ...); },
             G::query_fields());
  return any;
}

template <class M, class G>
tl::expected<void, std::string> read_entry(const QueryParams& query, M& model,
                                           const QueryFieldGroup<M, G>& group) {
  if constexpr (IsOptional<G>::value) {
    // An optional group is present when any of its parameters is; then all are read.
    using Inner = typename G::value_type;
    if (!mentions_any<Inner>(query)) {
      model.*group.member = std::nullopt;
      return {};
    }
    auto value = read_query<Inner>(query);
    if (!value) return tl::unexpected(std::move(value.error()));
    model.*group.member = std::move(*value);
  } else {
    auto value = read_query<G>(query);
    if (!value) return tl::unexpected(std::move(value.error()));
    model.*group.member = std::move(*value);
  }
  return {};
}

template <class M, class V>
void add_parameters(boost::json::array& out, const QueryField<M, V>& field) {
  auto parameter =
      openapi::query_parameter(field.name, field.schema, !IsOptional<V>::value, field.description);
  if (!field.example.is_null())
    parameter = openapi::with_example(std::move(parameter), field.example);
  out.push_back(std::move(parameter));
}

template <class M, class G>
void add_parameters(boost::json::array& out, const QueryFieldGroup<M, G>&) {
  if constexpr (IsOptional<G>::value) {
    for (auto& parameter : query_parameters<typename G::value_type>()) {
      parameter.as_object()["required"] = false;
      out.push_back(std::move(parameter));
    }
  } else {
    for (auto& parameter : query_parameters<G>()) out.push_back(std::move(parameter));
  }
}

template <class M, class V>
void describe_entry(std::string& out, const M& model, const QueryField<M, V>& field) {
  if (!out.empty()) out += ", ";
  out += fmt::format("{}: {}", field.name, debug_value(model.*field.member));
}

template <class M, class G>
void describe_entry(std::string& out, const M& model, const QueryFieldGroup<M, G>& group) {
  if (!out.empty()) out += ", ";
  if constexpr (IsOptional<G>::value) {
    // Rendered as the member it fills: "timeouts: Some(D2xxTimeouts { ... })" or "None".
    const auto& value = model.*group.member;
    out += fmt::format("{}: ", G::value_type::query_group_name);
    out += value ? fmt::format("Some({})", describe_query(*value)) : std::string("None");
  } else {
    out += describe_query_fields(model.*group.member);
  }
}

}  // namespace detail

template <QueryModel T>
tl::expected<T, std::string> read_query(const QueryParams& query) {
  T model{};
  tl::expected<void, std::string> status;
  std::apply(
      [&](const auto&... entry) {
        (void)((status = detail::read_entry(query, model, entry), status.has_value()) && ...);
      },
      T::query_fields());
  if (!status) return tl::unexpected(std::move(status.error()));
  return model;
}

template <QueryModel T>
boost::json::array query_parameters() {
  boost::json::array out;
  std::apply([&](const auto&... entry) { (detail::add_parameters(out, entry), ...); },
             T::query_fields());
  return out;
}

// The fields alone, "x: ..., y: ...".
template <QueryModel T>
std::string describe_query_fields(const T& model) {
  std::string out;
  std::apply([&](const auto&... entry) { (detail::describe_entry(out, model, entry), ...); },
             T::query_fields());
  return out;
}

template <QueryModel T>
  requires requires { std::string_view(T::query_model_name); }
std::string describe_query(const T& model) {
  return fmt::format("{} {{ {} }}", T::query_model_name, describe_query_fields(model));
}

// The plain-text 400 refusal of a query that does not fit the model.
template <QueryModel T>
tl::expected<T, Rejection> decode_query(const HttpRequest& request) {
  auto model = read_query<T>(query_params(request));
  if (!model) return tl::unexpected(query_rejection(model.error()));
  return std::move(*model);
}

}  // namespace tarn
