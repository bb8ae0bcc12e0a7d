// The parsing parameters of one board model, read once from an acquisition's `Params`.
//
// `ParamsCache::read` takes the three named counts from `Params` and every model key from
// `extra`. A key counts when it is a non-negative YAML integer (a tagged value is looked
// through); otherwise the model's default, given as a `ParamsCache` of defaults, applies.
// 16-bit keys (masks and shift counts) keep the low 16 bits of the number. `stop_word` is
// read from text by `parse_stop_word`.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "acq/metadata.h"

namespace tarn {

inline constexpr std::uint16_t kDefaultStopWord = 0xFA5A;

struct ParamsCache {
  std::uint64_t channels = 0;
  std::uint64_t windows = 0;
  std::uint64_t samples = 0;

  std::uint16_t abs_wind_mask = 0;
  std::uint16_t chan_shift = 0;
  std::uint16_t chanmask = 0;
  std::uint16_t chip_stop_word = 0;
  std::uint16_t data_mask = 0;
  std::uint16_t databitmask = 0;
  std::uint16_t datamask = 0;
  std::uint64_t n_channel_headers = 0;
  std::uint64_t n_chip_footers = 0;
  std::uint64_t n_chip_headers = 0;
  std::uint64_t n_event_footers = 0;
  std::uint64_t n_event_headers = 0;
  std::uint64_t n_footer_words = 0;
  std::uint64_t n_footers = 0;
  std::uint64_t n_last_bits = 0;
  std::uint64_t n_window_footers = 0;
  std::uint64_t n_window_headers = 0;
  std::uint64_t num_chips = 0;
  std::uint64_t package_len = 0;
  std::uint16_t stop_word = kDefaultStopWord;
  std::uint16_t timing_mask = 0;
  std::uint16_t timing_shift = 0;
  std::uint16_t windmask = 0;

  // `defaults` supplies the value of every key that `params` does not set usably; its
  // channels, windows and samples are ignored.
  static ParamsCache read(const Params& params, const ParamsCache& defaults);

  // The value held for a model key (`stop_word` as its number); nullopt for any other name.
  std::optional<std::uint64_t> value(std::string_view key) const;
};

// The model keys of a `params` mapping, as metadata files write them: 16-bit masks and
// shift counts, 64-bit counts, and the one key read from hexadecimal text. Each key names the
// `ParamsCache` field it is read into (`bits16` for 16-bit and text keys, else `bits64`).
enum class ParamKeyWidth { Bits16, Bits64, HexText };
struct ParamKey {
  std::string_view name;
  ParamKeyWidth width;
  std::uint16_t ParamsCache::*bits16 = nullptr;
  std::uint64_t ParamsCache::*bits64 = nullptr;
};

#define TARN_KEY16(name) \
  ParamKey { #name, ParamKeyWidth::Bits16, &ParamsCache::name, nullptr }
#define TARN_KEY64(name) \
  ParamKey { #name, ParamKeyWidth::Bits64, nullptr, &ParamsCache::name }
// Every model key and the field it is read into, in name order. The names are spelled by the
// fields themselves, so a key cannot name a field that does not exist.
inline constexpr ParamKey kParamKeys[] = {
    TARN_KEY16(abs_wind_mask),
    TARN_KEY16(chan_shift),
    TARN_KEY16(chanmask),
    TARN_KEY16(chip_stop_word),
    TARN_KEY16(data_mask),
    TARN_KEY16(databitmask),
    TARN_KEY16(datamask),
    TARN_KEY64(n_channel_headers),
    TARN_KEY64(n_chip_footers),
    TARN_KEY64(n_chip_headers),
    TARN_KEY64(n_event_footers),
    TARN_KEY64(n_event_headers),
    TARN_KEY64(n_footer_words),
    TARN_KEY64(n_footers),
    TARN_KEY64(n_last_bits),
    TARN_KEY64(n_window_footers),
    TARN_KEY64(n_window_headers),
    TARN_KEY64(num_chips),
    TARN_KEY64(package_len),
    ParamKey{"stop_word", ParamKeyWidth::HexText, &ParamsCache::stop_word, nullptr},
    TARN_KEY16(timing_mask),
    TARN_KEY16(timing_shift),
    TARN_KEY16(windmask),
};
#undef TARN_KEY16
#undef TARN_KEY64

std::span<const ParamKey> param_keys();

namespace detail {
consteval const ParamKey& model_key(std::string_view name) {
  for (const auto& key : kParamKeys)
    if (key.name == name) return key;
  // Reached only for a name that is not a model key, which makes the table line ill-formed.
  throw "not a model key";
}
}  // namespace detail

// One line of a model's key table: a key its parser reads and the value used when `params`
// does not set it. Made only at compile time, so that a misspelled name, or a default wider
// than a 16-bit key, does not compile.
struct ParamDefault {
  consteval ParamDefault(std::string_view name, std::uint64_t value)
      : key(&detail::model_key(name)), value(value) {
    if (key->width != ParamKeyWidth::Bits64 && value > 0xFFFF) throw "default wider than its key";
  }
  const ParamKey* key;
  std::uint64_t value;
};

// A `ParamsCache` holding `table`'s defaults (every other key 0, `stop_word` 0xFA5A).
constexpr ParamsCache defaults_of(std::span<const ParamDefault> table) {
  ParamsCache c;
  for (const auto& line : table) {
    if (line.key->bits16)
      c.*(line.key->bits16) = static_cast<std::uint16_t>(line.value);
    else
      c.*(line.key->bits64) = line.value;
  }
  return c;
}

// The `stop_word` text rule: hexadecimal digits with an optional leading '+', no prefix,
// taken modulo 65536. Anything else, or a value beyond 64 bits, gives 0xFA5A.
std::uint16_t parse_stop_word(std::optional<std::string_view> text);

}  // namespace tarn
