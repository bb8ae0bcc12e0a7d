// Event format of the gralionv1 evaluation board.
//
// The board sends each window of each channel as one package of package_len 16-bit
// big-endian words, ended by stop_word; the Gralion packager stores the packages of one
// event back to back. Package words:
//   0                      channel: word & chanmask (no shift)
//   1, 2                   timing: ((w1 & timing_mask) << (timing_shift mod 32)) | (w2 &
//   timing_mask) 3                      window label: word & abs_wind_mask (no shift) 4 .. 4 +
//   samples - 1   sample values, whole words
//   .. package_len - 2     not interpreted
//   package_len - 1        stop_word
// The event is split at every word equal to stop_word; a run (stop word included) of exactly
// package_len words is a package, any other run is dropped, as are the words after the last
// stop word. A package whose words 4 and 5 are both zero carries no data and is skipped.
//
// Time axis, common to all channels: V is the smallest first label over the channels; a
// channel's label L_i sits at r_i = L_i - V plus `windows` for every place before it where
// the labels did not increase, and gets the times r_i * samples + s, all modulo 65536.
//
// Parameters that cannot describe a package are refused with InvalidParameters: a
// package_len below 6 (words 4 and 5 are always read) or below samples + 4 (the samples would
// run past the package; at exactly samples + 4 the last sample is the stop word, which is
// still inside the package), samples so large that samples + 4 overflows, and more than
// 65536 channel slots (a masked 16-bit channel field names no more).
#include <algorithm>
#include <bit>
#include <cstring>

#include "acq/parse/parser.h"
#include "acq/parse/words.h"

namespace tarn {

namespace {

// Words 0 to 5 of a package are read whatever the samples.
constexpr std::uint64_t kMinPackageWords = 6;

// The keys of a params mapping that this format reads, with their defaults.
constexpr ParamDefault kKeys[] = {
    {"abs_wind_mask", 63},           {"chanmask", 63},      {"package_len", 37},
    {"stop_word", kDefaultStopWord}, {"timing_mask", 4095}, {"timing_shift", 12},
};

// Fills one channel's time list from its labels, against the event's reference label.
void append_times(std::vector<std::uint16_t>& time, const std::vector<std::uint16_t>& labels,
                  std::uint16_t reference, std::uint64_t windows, std::uint64_t samples) {
  const auto ring = static_cast<std::uint16_t>(windows);
  const auto per_window = static_cast<std::uint16_t>(samples);
  // Bounded by the event: every label came from a package of more than `samples` words.
  time.resize(time.size() + labels.size() * samples);
  std::uint16_t* out = time.data() + time.size() - labels.size() * samples;
  std::uint16_t wraps = 0;  // windows added so far, modulo 65536
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i > 0 && labels[i] <= labels[i - 1]) wraps = static_cast<std::uint16_t>(wraps + ring);
    const auto r = static_cast<std::uint16_t>(labels[i] - reference + wraps);
    const auto base = static_cast<std::uint16_t>(r * per_window);
    for (std::uint64_t s = 0; s < samples; ++s)
      *out++ = static_cast<std::uint16_t>(base + static_cast<std::uint16_t>(s));
  }
}

tl::expected<void, ParsingError> parse_into(std::span<const std::uint8_t> event,
                                            const ParamsCache& p, EventKind kind, Event& out) {
  std::uint64_t least_len;
  if (__builtin_add_overflow(p.samples, 4, &least_len))
    return tl::unexpected(ParsingError::InvalidParameters);
  if (p.package_len < std::max(kMinPackageWords, least_len))
    return tl::unexpected(ParsingError::InvalidParameters);

  out.reset(kind, p.channels);
  const std::uint8_t* bytes = event.data();
  const std::size_t words = event.size() / 2;
  const unsigned timing_shift = p.timing_shift % 32;
  // The stop word as it lies in memory, so that the scan compares words without swapping.
  std::uint16_t stored_stop;
  const std::uint8_t stop_bytes[2] = {static_cast<std::uint8_t>(p.stop_word >> 8),
                                      static_cast<std::uint8_t>(p.stop_word)};
  std::memcpy(&stored_stop, stop_bytes, 2);
  bool any_label = false;
  std::size_t start = 0;  // first word of the current candidate
  for (std::size_t i = 0; i < words; ++i) {
    std::uint16_t stored;
    std::memcpy(&stored, bytes + 2 * i, 2);
    if (stored != stored_stop) continue;
    const std::size_t first = start;
    start = i + 1;
    if (i + 1 - first != p.package_len) continue;
    if (word_at(bytes, first + 4) == 0 && word_at(bytes, first + 5) == 0) continue;
    const std::uint16_t channel = word_at(bytes, first) & p.chanmask;
    if (channel >= p.channels) return tl::unexpected(ParsingError::InvalidChannel);
    auto& data = out.data[channel];
    const std::size_t at = data.size();
    data.resize(at + p.samples);
    float* value = data.data() + at;
    for (std::uint64_t s = 0; s < p.samples; ++s)
      value[s] = static_cast<float>(word_at(bytes, first + 4 + s));
    out.window_labels[channel].push_back(word_at(bytes, first + 3) & p.abs_wind_mask);
    const std::uint32_t high = word_at(bytes, first + 1) & p.timing_mask;
    const std::uint32_t low = word_at(bytes, first + 2) & p.timing_mask;
    out.timing[channel].push_back((high << timing_shift) | low);
    any_label = true;
  }
  if (!any_label) return tl::unexpected(ParsingError::MissingData);

  std::uint16_t reference = 0xFFFF;
  for (const auto& labels : out.window_labels)
    if (!labels.empty()) reference = std::min(reference, labels.front());
  for (std::size_t c = 0; c < out.window_labels.size(); ++c)
    append_times(out.time[c], out.window_labels[c], reference, p.windows, p.samples);
  return {};
}

}  // namespace

extern const ModelFormat kGralionv1Format;
// An empty event holds no package, which is the `MissingData` of the package scan, found after
// the package checks.
const ModelFormat kGralionv1Format = model_format(kKeys, &parse_into, nullptr, {.nonempty = false});

}  // namespace tarn
