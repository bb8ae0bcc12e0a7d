// What every simulated event format shares: the sample values a checker recomputes, the
// sequence number carried in the samples, and appending 16-bit words in either byte order.
// Pure functions and a plain writer over a caller's vector; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarn::boardsim {

// Sample value (12 bits) of sample s in window w of channel c; a checker recomputes it.
// Windows count in readout order: w = 0 is the first window the event carries.
std::uint16_t sample_value(std::uint64_t sequence, unsigned channel, unsigned window,
                           unsigned sample);

// Where the formats other than falkenv3 carry the event's sequence number: in samples 2, 3
// and 4 of the first window of channel 0, `bits` bits a sample, most significant first (as
// many of those samples as the window has). Samples 0 and 1 stay ordinary values, so that
// they are never both zero (a gralionv1 package whose first two samples are zero is dropped
// by its reader).
inline constexpr unsigned sequence_first_sample = 2;
inline constexpr unsigned sequence_samples = 3;

// Sample value of a `bits`-bit format: a digit of the sequence number where it is carried,
// else sample_value cut to `bits` bits.
std::uint16_t model_sample(std::uint64_t sequence, unsigned channel, unsigned window,
                           unsigned sample, unsigned bits);

// The sequence number in `count` digits of 12 bits, most significant first (for headers that
// no reader interprets, so that a raw event still tells which one it is).
std::uint16_t sequence_digit(std::uint64_t sequence, unsigned digit, unsigned count);

// Appends to a vector that the caller has cleared.
class ByteWriter {
 public:
  explicit ByteWriter(std::vector<std::uint8_t>& out) : out_(out) {}

  void byte(std::uint8_t value) { out_.push_back(value); }
  void zeros(std::size_t count) { out_.insert(out_.end(), count, std::uint8_t{0}); }
  void big_endian(std::uint16_t word) {
    out_.push_back(static_cast<std::uint8_t>(word >> 8));
    out_.push_back(static_cast<std::uint8_t>(word & 0xFF));
  }
  void little_endian(std::uint16_t word) {
    out_.push_back(static_cast<std::uint8_t>(word & 0xFF));
    out_.push_back(static_cast<std::uint8_t>(word >> 8));
  }
  void bytes(std::span<const std::uint8_t> data) {
    out_.insert(out_.end(), data.begin(), data.end());
  }

 private:
  std::vector<std::uint8_t>& out_;
};

}  // namespace tarn::boardsim
