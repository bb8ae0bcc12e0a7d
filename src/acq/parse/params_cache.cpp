#include "acq/parse/params_cache.h"

namespace tarn {

namespace {

void read_u64(const Params& p, std::string_view key, std::uint64_t& field) {
  if (auto v = p.extra_uint(key)) field = *v;
}

void read_u16(const Params& p, std::string_view key, std::uint16_t& field) {
  if (auto v = p.extra_uint(key)) field = static_cast<std::uint16_t>(*v);
}

}  // namespace

ParamsCache ParamsCache::read(const Params& p, const ParamsCache& defaults) {
  ParamsCache c = defaults;
  c.channels = p.channels;
  c.windows = p.windows;
  c.samples = p.samples;
  if (!p.extra.IsMap() || p.extra.size() == 0) return c;

  read_u16(p, "abs_wind_mask", c.abs_wind_mask);
  read_u16(p, "chan_shift", c.chan_shift);
  read_u16(p, "chanmask", c.chanmask);
  read_u16(p, "chip_stop_word", c.chip_stop_word);
  read_u16(p, "data_mask", c.data_mask);
  read_u16(p, "databitmask", c.databitmask);
  read_u16(p, "datamask", c.datamask);
  read_u64(p, "n_channel_headers", c.n_channel_headers);
  read_u64(p, "n_chip_footers", c.n_chip_footers);
  read_u64(p, "n_chip_headers", c.n_chip_headers);
  read_u64(p, "n_event_footers", c.n_event_footers);
  read_u64(p, "n_event_headers", c.n_event_headers);
  read_u64(p, "n_footer_words", c.n_footer_words);
  read_u64(p, "n_footers", c.n_footers);
  read_u64(p, "n_last_bits", c.n_last_bits);
  read_u64(p, "n_window_footers", c.n_window_footers);
  read_u64(p, "n_window_headers", c.n_window_headers);
  read_u64(p, "num_chips", c.num_chips);
  read_u64(p, "package_len", c.package_len);
  read_u16(p, "timing_mask", c.timing_mask);
  read_u16(p, "timing_shift", c.timing_shift);
  read_u16(p, "windmask", c.windmask);
  auto stop = p.extra_string("stop_word");
  c.stop_word = parse_stop_word(stop ? std::optional<std::string_view>(*stop) : std::nullopt);
  return c;
}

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
    if (value > (~std::uint64_t{0} >> 4)) return kDefaultStopWord;
    value = (value << 4) | digit;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace tarn
