// A read of many events split over threads: each thread takes one contiguous part of the
// indices through its own `Corrected` series and folds the events it keeps into a state of
// its own; the caller merges the states in part order.
//
// To the observer it looks like one series read in order: the skips of every part are told
// in index order once all parts are done, and `advanced` is called from the calling thread
// only, with the number of indices done over all parts. When it returns false, every part
// stops at its next index; what was folded so far stays in the states.
//
// Thread safety: `visit` runs on several threads at once, each with its own state; the
// acquisition's const operations and the corrections are shared read-only.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "acq/acquisition.h"
#include "acq/event_series.h"
#include "acq/pedestal.h"

namespace tarn {

namespace detail {

// Below this many indices a part costs more to start than it saves.
inline constexpr std::size_t kIndicesPerScanThread = 4096;
inline constexpr std::size_t kMaxScanThreads = 8;

std::size_t scan_threads(std::size_t indices);

// Part `p` of `count` items split into `parts` contiguous parts, as [first, end).
std::pair<std::size_t, std::size_t> part_bounds(std::size_t count, std::size_t parts,
                                                std::size_t p);

// The observer of one part: keeps its skips, counts into the shared total, stops on the flag.
class PartObserver final : public SeriesObserver {
 public:
  PartObserver(std::atomic<std::uint64_t>& done, std::atomic<bool>& stop)
      : done_(done), stop_(stop) {}
  void skipped(const SkippedEvent& event) override { skips.push_back(event); }
  bool advanced(std::uint64_t) override {
    done_.fetch_add(1, std::memory_order_relaxed);
    return !stop_.load(std::memory_order_relaxed);
  }
  std::vector<SkippedEvent> skips;

 private:
  std::atomic<std::uint64_t>& done_;
  std::atomic<bool>& stop_;
};

}  // namespace detail

// `visit(state, event, index)` for every kept event (an event whose correction failed is not
// kept). Returns one state per part, in index order; `stopped` tells whether the observer
// ended the read early.
template <class State, class Visit>
std::vector<State> scan_in_parallel(const Acquisition& acq, std::span<const std::uint64_t> indices,
                                    const Corrections& corrections, SeriesObserver* observer,
                                    Visit visit, bool* stopped = nullptr) {
  const std::size_t parts = detail::scan_threads(indices.size());
  std::vector<State> states(parts);
  Event record;
  if (parts == 1) {
    // Too few to share out: read here, telling the observer as the read goes.
    Corrected series(acq, indices, corrections, observer);
    while (auto next = series.next_into(record))
      if (*next) visit(states[0], record, series.last_index());
    if (stopped) *stopped = series.stopped();
    return states;
  }

  std::atomic<std::uint64_t> done{0};
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> finished{0};
  std::vector<detail::PartObserver> observers;
  observers.reserve(parts);
  for (std::size_t p = 0; p < parts; ++p) observers.emplace_back(done, stop);
  std::vector<std::thread> threads;
  for (std::size_t p = 0; p < parts; ++p)
    threads.emplace_back([&, p] {
      const auto [first, end] = detail::part_bounds(indices.size(), parts, p);
      const auto part = indices.subspan(first, end - first);
      Corrected series(acq, part, corrections, &observers[p]);
      Event own;
      while (auto next = series.next_into(own))
        if (*next) visit(states[p], own, series.last_index());
      finished.fetch_add(1, std::memory_order_release);
    });

  // The calling thread only watches: it is the one that talks to the observer, so a stop
  // request (Ctrl+C) is seen within a few milliseconds whichever part is slow.
  auto tell = [&] {
    if (observer && !stop.load() && !observer->advanced(done.load(std::memory_order_relaxed)))
      stop.store(true);
  };
  while (finished.load(std::memory_order_acquire) < parts) {
    tell();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (auto& t : threads) t.join();
  tell();
  if (observer)
    for (const auto& o : observers)
      for (const auto& skip : o.skips) observer->skipped(skip);
  if (stopped) *stopped = stop.load();
  return states;
}

}  // namespace tarn
