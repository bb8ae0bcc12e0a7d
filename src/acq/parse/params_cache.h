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
// shift counts, 64-bit counts, and the one key read from hexadecimal text.
enum class ParamKeyWidth { Bits16, Bits64, HexText };
struct ParamKey {
  std::string_view name;
  ParamKeyWidth width;
};
std::span<const ParamKey> param_keys();

// The `stop_word` text rule: hexadecimal digits with an optional leading '+', no prefix,
// taken modulo 65536. Anything else, or a value beyond 64 bits, gives 0xFA5A.
std::uint16_t parse_stop_word(std::optional<std::string_view> text);

}  // namespace tarn
