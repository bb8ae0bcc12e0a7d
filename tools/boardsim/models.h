// The board models the simulator can play, in one table, and the event formats behind them
// (one encoder per format, each in its own model_*.cpp file).
//
// An encoder writes event number `sequence` of a shape the format's limits allow, its event
// stop word included, in the byte layout that the model's reader expects with the model's
// default parameter keys: an acquisition whose params give only the model and the shape
// (channels, windows, samples) reads it. Every value the encoders write keeps the stop words
// FACE, CAFE and FA5A (and any stop word whose two bytes are both 0x20 or more and not 0xFF)
// out of the event except at its end, so the server's cutting rule ends each event, or each
// packet of a packet format, exactly at its stop word. Each event carries its sequence number
// in values its reader passes through unchanged (event_words.h).
//
// Thread safety: the table is immutable and the encoders are pure; use them from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tarn::boardsim {

struct EventShape {
  unsigned channels;
  unsigned windows;  // the ring of window labels; see EventFormat::windows_read
  unsigned samples;
};

// Allowed values of one shape option: low to high, in steps of `step` from low.
struct ShapeRange {
  unsigned low;
  unsigned high;
  unsigned step = 1;

  bool allows(unsigned value) const {
    return value >= low && value <= high && (value - low) % step == 0;
  }
};

struct ShapeLimits {
  ShapeRange channels;
  ShapeRange windows;
  ShapeRange samples;
};

struct EventFormat {
  ShapeLimits limits;
  // Windows each channel reads out per event, labelled (sequence + w) mod windows for the
  // w-th of them.
  unsigned (*windows_read)(const EventShape& shape);
  std::size_t (*event_size)(const EventShape& shape, std::size_t stop_word_size);
  // Replaces the contents of `out` with the event.
  void (*build)(std::vector<std::uint8_t>& out, const EventShape& shape, std::uint64_t sequence,
                std::span<const std::uint8_t> stop_word);
  // For formats sent as stamped packets that each end with the stop word: bytes of a packet
  // before its stop word. 0: the event ends with its only stop word.
  std::size_t packet_body;
  // One paragraph for the help text: the layout and where the sequence number is.
  std::string_view layout;
};

struct SimulatedModel {
  std::string_view name;
  const EventFormat* format;
  std::string_view event_stop_word;  // hexadecimal, as the data format takes it
};

// Every model the simulator plays, falkenv3 first.
std::span<const SimulatedModel> simulated_models();
// The entry of `name` (exact, case-sensitive), or nullptr.
const SimulatedModel* find_simulated_model(std::string_view name);

// Windows read out of every channel when all windows but one are read (formats whose reader
// finds the window count from the event length and never expects the whole ring).
unsigned all_windows_but_one(const EventShape& shape);
unsigned all_windows(const EventShape& shape);

}  // namespace tarn::boardsim
