/*
 * Computes sample and header words purely from their arguments, so equal inputs give equal events.
 * model_sample falls back on sample_value outside the sequence digits.
 */
#include "boardsim/event_words.h"

namespace tarn::boardsim {

std::uint16_t sample_value(std::uint64_t sequence, unsigned channel, unsigned window,
                           unsigned sample) {
  return static_cast<std::uint16_t>((sequence + 31u * channel + 7u * window + sample) % 4096u);
}

std::uint16_t model_sample(std::uint64_t sequence, unsigned channel, unsigned window,
                           unsigned sample, unsigned bits) {
  const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
  if (channel == 0 && window == 0 && sample >= sequence_first_sample &&
      sample < sequence_first_sample + sequence_samples) {
    const unsigned digit = sample - sequence_first_sample;
    // With 12 bits, sequence 0x1002003 gives 1, 2 and 3 in samples 2, 3 and 4.
    return static_cast<std::uint16_t>((sequence >> (bits * (sequence_samples - 1 - digit))) & mask);
  }
  return static_cast<std::uint16_t>(sample_value(sequence, channel, window, sample) & mask);
}

std::uint16_t sequence_digit(std::uint64_t sequence, unsigned digit, unsigned count) {
  // With count 3 the shifts are 24, 12 and 0, so sequence bits from 36 up are dropped.
  return static_cast<std::uint16_t>((sequence >> (12 * (count - 1 - digit))) & 0xFFF);
}

}  // namespace tarn::boardsim
