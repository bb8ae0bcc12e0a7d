// The channel record shared by the event formats that read a whole ring of windows per
// channel (ivorel16 and jastel96): 16-bit little-endian words, a header word naming a channel
// and the window the readout started at, then the samples of every window in ring order, with
// the sample bits stored inverted.
//
// `RingRecord::from` checks the record shape of a parameter set once per parse;
// `append_ring_record` then appends one record's values and labels to a channel of a record.
// Callers guarantee that `record` points at `RingRecord::words` whole words inside the event.
//
// Thread safety: plain values and pure functions (apart from writing the given `Event`).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include <tl/expected.hpp>

#include "acq/parse/event.h"
#include "acq/parse/params_cache.h"
#include "acq/parse/words.h"

namespace tarn {

struct RingRecord {
  std::uint64_t words = 0;         // n_window_headers + windows * samples + n_window_footers
  std::uint64_t first_sample = 0;  // word index of the first sample (n_window_headers)
  std::uint64_t values = 0;        // windows * samples
  std::uint64_t windows = 0;
  std::uint16_t chanmask = 0;
  unsigned chan_shift = 0;
  std::uint16_t windmask = 0;
  std::uint16_t data_mask = 0;

  // `InvalidParameters` when the record length overflows or is 0 (a record without words has
  // no header to name its channel, and walking records of no length would never advance), and
  // for windows of no samples: each record would then report a whole ring of labels from a
  // single word, so a small event could claim gigabytes of labels.
  static tl::expected<RingRecord, ParsingError> from(const ParamsCache& p) {
    RingRecord r;
    if (p.samples == 0 || __builtin_mul_overflow(p.windows, p.samples, &r.values) ||
        __builtin_add_overflow(r.values, p.n_window_headers, &r.words) ||
        __builtin_add_overflow(r.words, p.n_window_footers, &r.words) || r.words == 0)
      return tl::unexpected(ParsingError::InvalidParameters);
    r.first_sample = p.n_window_headers;
    r.windows = p.windows;
    r.chanmask = p.chanmask;
    r.chan_shift = p.chan_shift % 16;
    r.windmask = p.windmask;
    r.data_mask = p.data_mask;
    return r;
  }

  // The channel field of the record header (chip-local for jastel96).
  std::uint16_t channel(const std::uint8_t* record) const {
    return static_cast<std::uint16_t>((little_endian_word(record) & chanmask) >> chan_shift);
  }
};

// Appends the record's windows * samples values to `data[slot]` and the labels of the whole
// ring from its start window to `window_labels[slot]`. Labels that would pass 65535 before
// the ring closes are not reported at all (the values still are).
inline void append_ring_record(const std::uint8_t* record, const RingRecord& shape,
                               std::size_t slot, Event& out) {
  auto& data = out.data[slot];
  const std::size_t old_values = data.size();
  data.resize(old_values + shape.values);
  float* value = data.data() + old_values;
  const std::uint8_t* word = record + 2 * shape.first_sample;
  for (std::uint64_t i = 0; i < shape.values; ++i, word += 2)
    *value++ =
        static_cast<float>(static_cast<std::uint16_t>(~little_endian_word(word)) & shape.data_mask);

  const std::uint16_t start = little_endian_word(record) & shape.windmask;
  if (shape.windows == 0 || shape.windows > 0xFFFFu - start) return;
  auto& labels = out.window_labels[slot];
  const std::size_t old_labels = labels.size();
  labels.resize(old_labels + shape.windows);
  std::uint16_t* label = labels.data() + old_labels;
  const auto ring = static_cast<std::uint16_t>(shape.windows);
  auto l = static_cast<std::uint16_t>(start % ring);
  for (std::uint64_t i = 0; i < shape.windows; ++i) {
    *label++ = l;
    if (++l == ring) l = 0;
  }
}

}  // namespace tarn
