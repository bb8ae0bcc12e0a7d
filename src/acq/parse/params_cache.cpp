#include "acq/parse/params_cache.h"

#include <iterator>

#include "base/hex.h"

namespace tarn {

namespace {

// Stands in for any field's value when counting the initialisers `ParamsCache` takes.
struct AnyField {
  template <class T>
  constexpr operator T() const;
};
template <class T, class... Fields>
constexpr std::size_t field_count() {
  if constexpr (requires { T{Fields{}..., AnyField{}}; })
    return field_count<T, Fields..., AnyField>();
  else
    return sizeof...(Fields);
}
// Every field beside the three counts has its key line: a field added without one would never
// be read from `params`.
static_assert(field_count<ParamsCache>() == 3 + std::size(kParamKeys));

}  // namespace

ParamsCache ParamsCache::read(const Params& p, const ParamsCache& defaults) {
  ParamsCache c = defaults;
  c.channels = p.channels;
  c.windows = p.windows;
  c.samples = p.samples;
  if (!p.extra.IsMap() || p.extra.size() == 0) return c;

  for (const auto& key : kParamKeys) {
    if (key.width == ParamKeyWidth::HexText) {
      // Absent or unreadable text gives the text rule's own default, not the model's.
      auto text = p.extra_string(key.name);
      c.*key.bits16 = parse_stop_word(text ? std::optional<std::string_view>(*text) : std::nullopt);
      continue;
    }
    auto v = p.extra_uint(key.name);
    if (!v) continue;
    // 16-bit keys keep the low 16 bits of the number.
    if (key.bits16)
      c.*key.bits16 = static_cast<std::uint16_t>(*v);
    else
      c.*key.bits64 = *v;
  }
  return c;
}

std::optional<std::uint64_t> ParamsCache::value(std::string_view name) const {
  for (const auto& key : kParamKeys)
    if (key.name == name) return key.bits16 ? std::uint64_t{this->*key.bits16} : this->*key.bits64;
  return std::nullopt;
}

std::span<const ParamKey> param_keys() { return kParamKeys; }

std::uint16_t parse_stop_word(std::optional<std::string_view> text) {
  if (!text) return kDefaultStopWord;
  std::string_view s = *text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return kDefaultStopWord;
  std::uint64_t value = 0;
  for (char c : s) {
    const int digit = hex_digit_value(c);
    if (digit < 0) return kDefaultStopWord;
    if (value > (~std::uint64_t{0} >> 4)) return kDefaultStopWord;
    value = (value << 4) | static_cast<unsigned>(digit);
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace tarn
