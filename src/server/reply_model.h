// Reply models declared once, as a table of their fields: the twin of query_model.h for
// what the server sends.
//
// A model names itself and lists its keys in
//   static constexpr std::string_view reply_model_name = "Name";
//   static constexpr std::string_view reply_description = "...";        (optional)
//   static auto reply_fields() { return std::tuple{...}; }
// of entries, in the order the keys are sent:
//   reply_field(&Model::member, "key", "description", schema)  the member's value; the schema
//       is derived from the member's type unless one is given (it then replaces the derived one);
//   reply_computed<Model>("key", "description", fn, schema)    fn(model)'s value, derived the
//       same way from fn's result type; a result of boost::json::value needs a schema;
//   reply_spread(&Model::member, properties, required, extra, sample)  the entries of a
//       boost::json::object member, sent in its place: `properties` documents the keys it
//       always holds (listed in `required`), `extra` the schema of any other key (empty: no
//       other key may come).
// A model sent as one member alone (a list or a map under a component name of its own)
// names it with `static constexpr auto reply_value = &Model::member` instead.
// A type declared where this header cannot reach (a record of the connection or system
// layer) gets the same table from a specialization of ReplyTraits<T> with `name`,
// `description` and `fields()`. ReplyTraits may also name:
//   `value`    as `reply_value`, instead of `fields()`;
//   `tags`     for a std::variant of models: each alternative is sent as {tag: value} and
//              documented as a component of its own; without tags a variant is sent as the
//              alternative alone and documented as oneOf;
//   `example()` a JSON value shown with the component (in a model: `reply_example()`).
//
// From the one table come:
//   write_reply(v)          the JSON value, keys in table order;
//   reply_schema<V>()       the schema of a value of type V: bool, integers with their format
//                           and range, floating point, strings, std::optional -> nullable,
//                           vectors -> arrays, maps (std::map or a vector of string pairs) ->
//                           additionalProperties, variants -> oneOf, named models -> $ref;
//   add_reply_components<T> the component of every named model that T reaches: objects with
//                           `additionalProperties: false` (or the spread's `extra`) and every
//                           key in `required`, as every key of a table is always sent; with
//                           each, replies written from generated values (every optional both
//                           empty and set, every variant alternative; a spread takes its
//                           `sample`), for the check that each component describes exactly
//                           what is sent.
// Route handlers return a named model and route.h writes it (EndpointGroup::add_replies
// registers the components).
// Thread safety: values and pure functions only.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "server/openapi.h"
#include "server/request_decode.h"  // IsOptional, IsVector

namespace tarn {

template <class M, class V>
struct ReplyField {
  V M::*member;
  std::string_view name;
  std::string_view description;
  boost::json::object schema;  // empty: derived from V
};

template <class M, class V>
ReplyField<M, V> reply_field(V M::*member, std::string_view name, std::string_view description = {},
                             boost::json::object schema = {}) {
  return ReplyField<M, V>{member, name, description, std::move(schema)};
}

template <class M, class F>
struct ReplyComputed {
  std::string_view name;
  std::string_view description;
  F get;
  boost::json::object schema;  // empty: derived from F's result
};

template <class M, class F>
ReplyComputed<M, F> reply_computed(std::string_view name, std::string_view description, F get,
                                   boost::json::object schema = {}) {
  return ReplyComputed<M, F>{name, description, std::move(get), std::move(schema)};
}

template <class M>
struct ReplySpread {
  boost::json::object M::*member;
  boost::json::object properties;
  boost::json::array required;
  boost::json::object extra;  // the schema of keys not in `properties`
  std::function<boost::json::object()> sample;
};

template <class M>
ReplySpread<M> reply_spread(boost::json::object M::*member, boost::json::object properties,
                            boost::json::array required, boost::json::object extra,
                            std::function<boost::json::object()> sample) {
  return ReplySpread<M>{member, std::move(properties), std::move(required), std::move(extra),
                        std::move(sample)};
}

// One alternative of a tagged variant: the key it is sent under, and its wrapper component.
struct ReplyTag {
  std::string_view tag;
  std::string_view component;
  std::string_view description;
};

// Specialize for a type that cannot hold its own table.
template <class T>
struct ReplyTraits {};

template <class T>
  requires requires { T::reply_fields(); }
struct ReplyTraits<T> {
  static constexpr std::string_view name = T::reply_model_name;
  static constexpr std::string_view description = [] {
    if constexpr (requires { T::reply_description; }) {
      return std::string_view(T::reply_description);
    } else {
      return std::string_view();
    }
  }();
  static auto fields() { return T::reply_fields(); }
  static boost::json::value example()
    requires requires { T::reply_example(); }
  {
    return T::reply_example();
  }
};

template <class T>
  requires requires { T::reply_value; }
struct ReplyTraits<T> {
  static constexpr std::string_view name = T::reply_model_name;
  static constexpr std::string_view description = T::reply_description;
  static constexpr auto value = T::reply_value;
};

template <class T>
concept NamedReply = requires { std::string_view(ReplyTraits<T>::name); };
template <class T>
concept ReplyObject = NamedReply<T> && requires { ReplyTraits<T>::fields(); };
template <class T>
concept ReplyWrapper = NamedReply<T> && requires { ReplyTraits<T>::value; };

namespace reply_detail {

using detail::IsOptional;
using detail::IsVector;

template <class T>
struct IsVariant : std::false_type {};
template <class... A>
struct IsVariant<std::variant<A...>> : std::true_type {};

// A vector of (name, value) pairs, sent as an object in its order.
template <class T>
struct IsPairList : std::false_type {};
template <class V>
struct IsPairList<std::vector<std::pair<std::string, V>>> : std::true_type {};

template <class T>
struct IsMap : std::false_type {};
template <class V>
struct IsMap<std::map<std::string, V>> : std::true_type {};

template <class T>
constexpr bool is_json =
    std::is_same_v<T, boost::json::value> || std::is_same_v<T, boost::json::object> ||
    std::is_same_v<T, boost::json::array>;

template <class T>
struct Dependent : std::false_type {};

template <class T>
concept TaggedVariant = NamedReply<T> && requires { ReplyTraits<T>::tags; };

}  // namespace reply_detail

template <class V>
boost::json::value write_reply(const V& value);
template <class V>
boost::json::object reply_schema();

namespace reply_detail {

template <class M, class V>
void write_entry(boost::json::object& out, const M& model, const ReplyField<M, V>& field) {
  out[field.name] = write_reply(model.*field.member);
}

template <class M, class F>
void write_entry(boost::json::object& out, const M& model, const ReplyComputed<M, F>& field) {
  out[field.name] = write_reply(field.get(model));
}

template <class M>
void write_entry(boost::json::object& out, const M& model, const ReplySpread<M>& spread) {
  for (const auto& [key, value] : model.*spread.member) out[key] = value;
}

template <class T>
boost::json::value write_object(const T& model) {
  // The table carries the documentation too (schemas, descriptions, samples): built once, not
  // with every reply.
  static const auto fields = ReplyTraits<T>::fields();
  boost::json::object out;
  std::apply([&](const auto&... entry) { (write_entry(out, model, entry), ...); }, fields);
  return out;
}

template <class T>
boost::json::value write_variant(const T& value) {
  auto written =
      std::visit([](const auto& alternative) { return write_reply(alternative); }, value);
  if constexpr (TaggedVariant<T>) {
    boost::json::object out;
    out[ReplyTraits<T>::tags[value.index()].tag] = std::move(written);
    return out;
  } else {
    return written;
  }
}

// The schema of a value that may carry a description: a $ref cannot carry siblings in
// OpenAPI 3.0, so a named model is wrapped in allOf.
inline boost::json::object with_description(boost::json::object schema,
                                            std::string_view description) {
  if (description.empty()) return schema;
  if (schema.contains("$ref")) {
    schema = boost::json::object{{"allOf", boost::json::array{std::move(schema)}}};
  }
  return openapi::described(std::move(schema), description);
}

// A field of JSON type has no type to derive from: its table gives the schema.
template <class V>
boost::json::object field_schema(const boost::json::object& given, std::string_view description) {
  if constexpr (is_json<V>) {
    return with_description(given, description);
  } else {
    return with_description(given.empty() ? reply_schema<V>() : given, description);
  }
}

template <class M, class V>
void document_entry(boost::json::object& properties, boost::json::array& required,
                    const ReplyField<M, V>& field) {
  properties[field.name] = field_schema<V>(field.schema, field.description);
  required.emplace_back(field.name);
}

template <class M, class F>
void document_entry(boost::json::object& properties, boost::json::array& required,
                    const ReplyComputed<M, F>& field) {
  using V = std::remove_cvref_t<std::invoke_result_t<const F&, const M&>>;
  properties[field.name] = field_schema<V>(field.schema, field.description);
  required.emplace_back(field.name);
}

template <class M>
void document_entry(boost::json::object& properties, boost::json::array& required,
                    const ReplySpread<M>& spread) {
  for (const auto& [key, schema] : spread.properties) properties[key] = schema;
  for (const auto& key : spread.required) required.push_back(key);
}

template <class T>
boost::json::object object_component() {
  boost::json::object properties;
  boost::json::array required;
  boost::json::value additional = false;
  auto fields = ReplyTraits<T>::fields();
  std::apply([&](const auto&... entry) { (document_entry(properties, required, entry), ...); },
             fields);
  std::apply(
      [&](const auto&... entry) {
        (
            [&](const auto& e) {
              if constexpr (requires { e.extra; }) {
                if (!e.extra.empty()) additional = e.extra;
              }
            }(entry),
            ...);
      },
      fields);
  auto schema = openapi::object_schema(ReplyTraits<T>::description, std::move(properties),
                                       std::move(required));
  schema["additionalProperties"] = std::move(additional);
  return schema;
}

template <class T>
boost::json::object variant_component() {
  boost::json::array one_of;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    if constexpr (TaggedVariant<T>) {
      (one_of.push_back(openapi::schema_ref(ReplyTraits<T>::tags[I].component)), ...);
    } else {
      (one_of.push_back(reply_schema<std::variant_alternative_t<I, T>>()), ...);
    }
  }(std::make_index_sequence<std::variant_size_v<T>>{});
  boost::json::object schema;
  if constexpr (NamedReply<T>) {
    if (!ReplyTraits<T>::description.empty()) schema["description"] = ReplyTraits<T>::description;
  }
  schema["oneOf"] = std::move(one_of);
  return schema;
}

template <class T>
boost::json::object component() {
  boost::json::object schema;
  if constexpr (ReplyObject<T>) {
    schema = object_component<T>();
  } else if constexpr (ReplyWrapper<T>) {
    using V = std::remove_cvref_t<decltype(std::declval<const T&>().*ReplyTraits<T>::value)>;
    schema = with_description(reply_schema<V>(), ReplyTraits<T>::description);
  } else {
    schema = variant_component<T>();
  }
  if constexpr (requires { ReplyTraits<T>::example(); })
    schema["example"] = ReplyTraits<T>::example();
  return schema;
}

// Values made up for the samples: `k` picks which optionals are empty and which variant
// alternative is taken, so that a few k cover every branch of a table.
inline constexpr int kSampleRounds = 4;

template <class V>
V sample(int k);

template <class M, class E>
void fill_entry(M& model, const E& entry, int k) {
  if constexpr (requires {
                  entry.member;
                  entry.sample;
                }) {
    if (entry.sample) model.*entry.member = entry.sample();
  } else if constexpr (requires { entry.member; }) {
    using V = std::remove_cvref_t<decltype(model.*entry.member)>;
    if constexpr (!is_json<V>) model.*entry.member = sample<V>(k);
  }
}

template <class V>
V sample(int k) {
  if constexpr (std::is_same_v<V, bool>) {
    return k % 2 == 0;
  } else if constexpr (std::is_integral_v<V>) {
    return static_cast<V>(k + 1);
  } else if constexpr (std::is_floating_point_v<V>) {
    return static_cast<V>(0.5);
  } else if constexpr (std::is_same_v<V, std::string>) {
    return "x";
  } else if constexpr (IsOptional<V>::value) {
    if (k == 1) return std::nullopt;
    return sample<typename V::value_type>(k);
  } else if constexpr (IsPairList<V>::value) {
    return V{{"a", sample<typename V::value_type::second_type>(k)}};
  } else if constexpr (IsMap<V>::value) {
    return V{{"a", sample<typename V::mapped_type>(k)}};
  } else if constexpr (IsVector<V>::value) {
    return V{sample<typename V::value_type>(k)};
  } else if constexpr (IsVariant<V>::value) {
    V out;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      const std::size_t pick = static_cast<std::size_t>(k) % sizeof...(I);
      ((pick == I ? (void)out.template emplace<I>(sample<std::variant_alternative_t<I, V>>(k))
                  : (void)0),
       ...);
    }(std::make_index_sequence<std::variant_size_v<V>>{});
    return out;
  } else if constexpr (ReplyObject<V>) {
    V out{};
    std::apply([&](const auto&... entry) { (fill_entry(out, entry, k), ...); },
               ReplyTraits<V>::fields());
    return out;
  } else if constexpr (ReplyWrapper<V>) {
    V out{};
    using W = std::remove_cvref_t<decltype(out.*ReplyTraits<V>::value)>;
    out.*ReplyTraits<V>::value = sample<W>(k);
    return out;
  } else {
    static_assert(Dependent<V>::value, "no sample for this reply type");
  }
}

}  // namespace reply_detail

template <class V>
boost::json::value write_reply(const V& value) {
  using namespace reply_detail;
  if constexpr (is_json<V>) {
    return value;
  } else if constexpr (std::is_same_v<V, bool>) {
    return value;
  } else if constexpr (std::is_integral_v<V> && std::is_unsigned_v<V>) {
    return static_cast<std::uint64_t>(value);
  } else if constexpr (std::is_integral_v<V>) {
    return static_cast<std::int64_t>(value);
  } else if constexpr (std::is_floating_point_v<V>) {
    return static_cast<double>(value);
  } else if constexpr (std::is_same_v<V, std::string> || std::is_same_v<V, std::string_view>) {
    return boost::json::string(value);
  } else if constexpr (IsOptional<V>::value) {
    return value ? write_reply(*value) : boost::json::value(nullptr);
  } else if constexpr (IsPairList<V>::value || IsMap<V>::value) {
    boost::json::object out;
    for (const auto& [key, item] : value) out[key] = write_reply(item);
    return out;
  } else if constexpr (IsVector<V>::value) {
    boost::json::array out;
    out.reserve(value.size());
    for (const auto& item : value) out.push_back(write_reply(item));
    return out;
  } else if constexpr (IsVariant<V>::value) {
    return write_variant(value);
  } else if constexpr (ReplyObject<V>) {
    return write_object(value);
  } else if constexpr (ReplyWrapper<V>) {
    return write_reply(value.*ReplyTraits<V>::value);
  } else {
    static_assert(Dependent<V>::value, "not a reply type");
  }
}

template <class V>
boost::json::object reply_schema() {
  using namespace reply_detail;
  using boost::json::object;
  if constexpr (NamedReply<V>) {
    return openapi::schema_ref(ReplyTraits<V>::name);
  } else if constexpr (std::is_same_v<V, bool>) {
    return openapi::boolean_schema();
  } else if constexpr (std::is_integral_v<V> && std::is_unsigned_v<V>) {
    auto schema = openapi::unsigned_schema(sizeof(V) <= 4 ? "int32" : "int64");
    if constexpr (sizeof(V) < 4) schema["maximum"] = std::numeric_limits<V>::max();
    return schema;
  } else if constexpr (std::is_integral_v<V>) {
    return object{{"type", "integer"}, {"format", sizeof(V) <= 4 ? "int32" : "int64"}};
  } else if constexpr (std::is_floating_point_v<V>) {
    return object{{"type", "number"}};
  } else if constexpr (std::is_same_v<V, std::string>) {
    return openapi::string_schema();
  } else if constexpr (IsOptional<V>::value) {
    using Inner = typename V::value_type;
    if constexpr (NamedReply<Inner>) {
      return object{{"allOf", boost::json::array{reply_schema<Inner>()}}, {"nullable", true}};
    } else {
      return openapi::nullable(reply_schema<Inner>());
    }
  } else if constexpr (IsPairList<V>::value) {
    return object{{"type", "object"},
                  {"additionalProperties", reply_schema<typename V::value_type::second_type>()}};
  } else if constexpr (IsMap<V>::value) {
    return object{{"type", "object"},
                  {"additionalProperties", reply_schema<typename V::mapped_type>()}};
  } else if constexpr (IsVector<V>::value) {
    return object{{"type", "array"}, {"items", reply_schema<typename V::value_type>()}};
  } else if constexpr (IsVariant<V>::value) {
    return variant_component<V>();
  } else {
    static_assert(Dependent<V>::value, "not a reply type");
  }
}

// Replies written from generated values of T, with the component they should fit.
struct ReplySamples {
  std::string component;
  std::vector<boost::json::value> replies;
};

namespace reply_detail {

template <class V>
void add_components(boost::json::object& schemas, std::vector<ReplySamples>& samples);

template <class V>
void add_tag_components(boost::json::object& schemas, std::vector<ReplySamples>& samples) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          using A = std::variant_alternative_t<I, V>;
          const ReplyTag& tag = ReplyTraits<V>::tags[I];
          auto wrapper = openapi::object_schema(tag.description,
                                                boost::json::object{{tag.tag, reply_schema<A>()}},
                                                boost::json::array{boost::json::string(tag.tag)});
          wrapper["additionalProperties"] = false;
          schemas[tag.component] = std::move(wrapper);
          ReplySamples written{std::string(tag.component), {}};
          for (int k = 0; k < kSampleRounds; ++k) {
            written.replies.push_back(boost::json::object{{tag.tag, write_reply(sample<A>(k))}});
          }
          samples.push_back(std::move(written));
        }(),
        ...);
  }(std::make_index_sequence<std::variant_size_v<V>>{});
}

template <class M, class V>
void add_entry_components(boost::json::object& schemas, std::vector<ReplySamples>& samples,
                          const ReplyField<M, V>&) {
  if constexpr (!is_json<V>) add_components<V>(schemas, samples);
}

template <class M, class F>
void add_entry_components(boost::json::object& schemas, std::vector<ReplySamples>& samples,
                          const ReplyComputed<M, F>&) {
  using V = std::remove_cvref_t<std::invoke_result_t<const F&, const M&>>;
  if constexpr (!is_json<V>) add_components<V>(schemas, samples);
}

template <class M>
void add_entry_components(boost::json::object&, std::vector<ReplySamples>&, const ReplySpread<M>&) {
}

template <class V>
void add_components(boost::json::object& schemas, std::vector<ReplySamples>& samples) {
  if constexpr (NamedReply<V>) {
    if (schemas.contains(ReplyTraits<V>::name)) return;
    schemas[ReplyTraits<V>::name] = component<V>();
    ReplySamples written{std::string(ReplyTraits<V>::name), {}};
    for (int k = 0; k < kSampleRounds; ++k) written.replies.push_back(write_reply(sample<V>(k)));
    samples.push_back(std::move(written));
    if constexpr (ReplyObject<V>) {
      std::apply(
          [&](const auto&... entry) { (add_entry_components(schemas, samples, entry), ...); },
          ReplyTraits<V>::fields());
    } else if constexpr (ReplyWrapper<V>) {
      using W = std::remove_cvref_t<decltype(std::declval<const V&>().*ReplyTraits<V>::value)>;
      add_components<W>(schemas, samples);
    } else if constexpr (TaggedVariant<V>) {
      add_tag_components<V>(schemas, samples);
    }
    if constexpr (IsVariant<V>::value) {
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        (add_components<std::variant_alternative_t<I, V>>(schemas, samples), ...);
      }(std::make_index_sequence<std::variant_size_v<V>>{});
    }
  } else if constexpr (IsOptional<V>::value || IsVector<V>::value) {
    if constexpr (IsPairList<V>::value) {
      add_components<typename V::value_type::second_type>(schemas, samples);
    } else {
      add_components<typename V::value_type>(schemas, samples);
    }
  } else if constexpr (IsMap<V>::value) {
    add_components<typename V::mapped_type>(schemas, samples);
  } else if constexpr (IsVariant<V>::value) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (add_components<std::variant_alternative_t<I, V>>(schemas, samples), ...);
    }(std::make_index_sequence<std::variant_size_v<V>>{});
  }
}

}  // namespace reply_detail

// The components of T and of every named model it reaches, each with its samples.
template <class T>
void add_reply_components(boost::json::object& schemas, std::vector<ReplySamples>& samples) {
  reply_detail::add_components<T>(schemas, samples);
}

}  // namespace tarn
