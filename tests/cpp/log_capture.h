// A log capture for tests: installed once per test process as the global logger (debug level
// for the server's targets), it keeps every file line for inspection.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "logging/background_writer.h"
#include "logging/filter.h"
#include "logging/global_logger.h"

namespace tarn::testing {

using namespace std::chrono_literals;

// Every file line the process logs, kept for inspection.
class LogCapture {
 public:
  static LogCapture& instance() {
    static LogCapture* capture = [] {
      auto* c = new LogCapture;
      auto logger = std::make_unique<log::GlobalLogger>();
      logger->filter = log::Filter::parse("tarnserve=debug");
      logger->file = new log::BackgroundWriter(std::make_unique<Sink>(*c));
      log::install_global_logger(logger);
      return c;
    }();
    return *capture;
  }

  // Index of the next line to be logged, to look only at what follows.
  std::size_t mark() const {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }

  // Waits (bounded) until a line after `from` contains `text`.
  bool wait_for(const std::string& text, std::size_t from = 0,
                std::chrono::milliseconds limit = 2000ms) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
      if (contains(text, from)) return true;
      std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return contains(text, from);
  }

  bool contains(const std::string& text, std::size_t from = 0) const {
    std::lock_guard lock(mutex_);
    for (std::size_t i = from; i < lines_.size(); ++i) {
      if (lines_[i].find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::size_t count(const std::string& text, std::size_t from = 0) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (std::size_t i = from; i < lines_.size(); ++i)
      n += lines_[i].find(text) != std::string::npos;
    return n;
  }

  // Position of the first line after `from` containing `text`, if any.
  std::optional<std::size_t> find(const std::string& text, std::size_t from = 0) const {
    std::lock_guard lock(mutex_);
    for (std::size_t i = from; i < lines_.size(); ++i) {
      if (lines_[i].find(text) != std::string::npos) return i;
    }
    return std::nullopt;
  }

 private:
  struct Sink : log::LineSink {
    explicit Sink(LogCapture& c) : capture(c) {}
    void write_line(std::string_view line) override {
      std::lock_guard lock(capture.mutex_);
      capture.lines_.emplace_back(line);
    }
    LogCapture& capture;
  };
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace tarn::testing
