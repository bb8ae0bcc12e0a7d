/*
 * Turns an acquisition's loosely typed parameters into fixed-width fields that the event formats
 * can use without further lookups. One table pairs each numeric key with the member it fills, and
 * reading, lookup by name and the published key list all walk that table. The stop word is text
 * rather than a number, so each of the three handles it separately.
 */
#include "acq/parse/params_cache.h"

#include <array>
#include <type_traits>
#include <variant>
#include <vector>

namespace tarn {

namespace {

using Member = std::variant<std::uint16_t ParamsCache::*, std::uint64_t ParamsCache::*>;

struct KeyField {
  ParamKey key;
  Member member;
};

// The stringized name ties the key text to the member, so the two cannot drift apart. The stated
// width is not checked against the member's type; choose the macro that matches the field's
// declaration.
#define TARN_KEY16(name) KeyField{{#name, ParamKeyWidth::Bits16}, &ParamsCache::name}
#define TARN_KEY64(name) KeyField{{#name, ParamKeyWidth::Bits64}, &ParamsCache::name}
// Every numeric key and the field it is read into, in name order.
const std::array kNumericKeys = {
    TARN_KEY16(abs_wind_mask),    TARN_KEY16(chan_shift),       TARN_KEY16(chanmask),
    TARN_KEY16(chip_stop_word),   TARN_KEY16(data_mask),        TARN_KEY16(databitmask),
    TARN_KEY16(datamask),         TARN_KEY64(n_channel_headers), TARN_KEY64(n_chip_footers),
    TARN_KEY64(n_chip_headers),   TARN_KEY64(n_event_footers),  TARN_KEY64(n_event_headers),
    TARN_KEY64(n_footer_words),   TARN_KEY64(n_footers),        TARN_KEY64(n_last_bits),
    TARN_KEY64(n_window_footers), TARN_KEY64(n_window_headers), TARN_KEY64(num_chips),
    TARN_KEY64(package_len),      TARN_KEY16(timing_mask),      TARN_KEY16(timing_shift),
    TARN_KEY16(windmask),
};
#undef TARN_KEY16
#undef TARN_KEY64

constexpr std::string_view kStopWordKey = "stop_word";

// Built from kNumericKeys, so it must stay below that table: objects in one source file are
// initialized in order of definition.
const std::vector<ParamKey> kAllKeys = [] {
  std::vector<ParamKey> keys;
  for (const auto& field : kNumericKeys) keys.push_back(field.key);
  keys.push_back(ParamKey{kStopWordKey, ParamKeyWidth::HexText});
  return keys;
}();

}  // namespace

ParamsCache ParamsCache::read(const Params& p, const ParamsCache& defaults) {
  ParamsCache c = defaults;
  c.channels = p.channels;
  c.windows = p.windows;
  c.samples = p.samples;
  if (!p.extra.IsMap() || p.extra.size() == 0) return c;

  for (const auto& field : kNumericKeys) {
    auto v = p.extra_uint(field.key.name);
    // An absent or unusable number leaves the default copied at the start.
    if (!v) continue;
    // 16-bit keys keep the low 16 bits of the number.
    std::visit([&](auto member) { c.*member = static_cast<std::remove_reference_t<decltype(c.*member)>>(*v); },
               field.member);
  }
  auto stop = p.extra_string(kStopWordKey);
  c.stop_word = parse_stop_word(stop ? std::optional<std::string_view>(*stop) : std::nullopt);
  return c;
}

std::optional<std::uint64_t> ParamsCache::value(std::string_view key) const {
  // Tested first because the numeric table has no entry for this key.
  if (key == kStopWordKey) return stop_word;
  for (const auto& field : kNumericKeys) {
    if (field.key.name == key)
      return std::visit([&](auto member) { return static_cast<std::uint64_t>(this->*member); }, field.member);
  }
  return std::nullopt;
}

std::span<const ParamKey> param_keys() { return kAllKeys; }

std::uint16_t parse_stop_word(std::optional<std::string_view> text) {
  if (!text) return kDefaultStopWord;
  std::string_view s = *text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return kDefaultStopWord;
  std::uint64_t value = 0;
  for (char c : s) {
    unsigned digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return kDefaultStopWord;
    // The shift below would lose the top four bits, so they must still be clear. Leading zeros
    // therefore never overflow, however many there are.
    if (value > (~std::uint64_t{0} >> 4)) return kDefaultStopWord;
    value = (value << 4) | digit;
  }
  // Keeps the low 16 bits: "12345" accumulates to 0x12345 and gives 0x2345.
  return static_cast<std::uint16_t>(value);
}

}  // namespace tarn
