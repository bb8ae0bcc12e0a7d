#include "acq/pedestal.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>

#include <zlib.h>

#include "acq/pickle_reader.h"

namespace tarn {

std::string_view message(CorrectionError e) {
  switch (e) {
    case CorrectionError::ShapeMismatch: return "pedestals do not match the event";
  }
  return "pedestals do not match the event";
}

namespace {

// Calibrations far beyond any board's size are refused rather than allowed to exhaust
// memory: at most 2^24 pedestal entries (a 96-channel board with 512 windows of 64 samples
// needs 3.1 million).
constexpr std::size_t kMaxPedestalValues = std::size_t{1} << 24;

// A NumPy array as row-major floats: its own bytes when they already are native float32 in
// row-major order (the common case), else a converted copy made once.
struct FlatArray {
  const NdArray* array;
  std::vector<float> converted;
  const char* values = nullptr;  // `count` row-major native floats, read with memcpy
  std::uint64_t count = 0;
  std::vector<std::uint64_t> stride;
};

// A position in the pickled data: a plain value, or a sub-array of a NumPy array.
struct Node {
  PickleValue value;
  const FlatArray* array = nullptr;
  std::size_t dim = 0;       // dimensions of `array` already indexed
  std::uint64_t offset = 0;  // row-major element offset of this sub-array
};

class PedestalReader {
 public:
  explicit PedestalReader(const PickleDocument& doc) : doc_(doc) {}

  std::optional<Pedestals> read(PickleValue root) {
    Node data;
    switch (root.type()) {
      case PickleValue::Type::Dict: {
        auto v = doc_.find(root, "data");
        if (!v) return std::nullopt;
        data = node(*v);
        break;
      }
      default: {
        Node seq = node(root);
        std::uint64_t n;
        if (!sequence_size(seq, n) || n != 1) return std::nullopt;
        data = item(seq, 0);
      }
    }
    Pedestals p;
    std::uint64_t channels;
    if (!sequence_size(data, channels) || !spend(channels)) return std::nullopt;
    p.data.resize(channels);
    for (std::uint64_t c = 0; c < channels; ++c) {
      Node channel = item(data, c);
      std::uint64_t windows;
      if (!sequence_size(channel, windows) || !spend(windows)) return std::nullopt;
      p.data[c].resize(windows);
      for (std::uint64_t w = 0; w < windows; ++w)
        if (!read_samples(item(channel, w), p.data[c][w])) return std::nullopt;
    }
    return p;
  }

 private:
  Node node(PickleValue v) {
    Node n{v};
    if (v.type() == PickleValue::Type::Array) n.array = flat(v);
    return n;
  }

  const FlatArray* flat(PickleValue v) {
    auto it = arrays_.find(v.ref());
    if (it != arrays_.end()) return &it->second;
    const NdArray& a = doc_.array(v);
    FlatArray f{&a, {}, nullptr, 0, std::vector<std::uint64_t>(a.shape.size())};
    const bool native_float32 = a.element == ElementType::Float32 && !a.big_endian &&
                                std::endian::native == std::endian::little &&
                                (!a.fortran_order || a.shape.size() < 2);
    if (a.element_count() <= kMaxPedestalValues) {
      if (native_float32) {
        f.values = a.data.data();
        f.count = a.data.size() / sizeof(float);
      } else {
        f.converted = a.to_float32_row_major();
        f.values = reinterpret_cast<const char*>(f.converted.data());
        f.count = f.converted.size();
      }
    }
    std::uint64_t s = 1;
    for (std::size_t d = a.shape.size(); d-- > 0;) {
      f.stride[d] = s;
      s *= a.shape[d];
    }
    return &arrays_.emplace(v.ref(), std::move(f)).first->second;
  }

  bool sequence_size(const Node& n, std::uint64_t& size) const {
    if (n.array) {
      if (n.dim >= n.array->array->shape.size()) return false;
      size = n.array->array->shape[n.dim];
      return true;
    }
    if (n.value.type() == PickleValue::Type::List || n.value.type() == PickleValue::Type::Tuple) {
      size = doc_.items(n.value).size();
      return true;
    }
    return false;
  }

  // Only called with i below `sequence_size`.
  Node item(const Node& n, std::uint64_t i) {
    if (n.array) return Node{n.value, n.array, n.dim + 1, n.offset + i * n.array->stride[n.dim]};
    return node(doc_.items(n.value)[i]);
  }

  bool number(const Node& n, float& out) const {
    if (n.array) {
      if (n.dim != n.array->array->shape.size() || n.offset >= n.array->count) return false;
      std::memcpy(&out, n.array->values + n.offset * sizeof(float), sizeof(float));
      return true;
    }
    switch (n.value.type()) {
      case PickleValue::Type::Int: out = static_cast<float>(n.value.as_int()); return true;
      case PickleValue::Type::Float: out = static_cast<float>(n.value.as_float()); return true;
      default: return false;
    }
  }

  // Counts entries against the size bound. Shared objects and empty NumPy dimensions make
  // tiny pickles that describe enormous shapes; they stop here.
  bool spend(std::uint64_t n) {
    if (n > kMaxPedestalValues - total_) return false;
    total_ += n;
    return true;
  }

  bool read_samples(const Node& window, std::vector<float>& out) {
    std::uint64_t n;
    if (!sequence_size(window, n) || !spend(n)) return false;
    // A row of a NumPy array is contiguous in the flattened values.
    if (window.array && window.dim + 1 == window.array->array->shape.size()) {
      const FlatArray& a = *window.array;
      if (window.offset > a.count || n > a.count - window.offset) return false;
      out.resize(n);
      std::memcpy(out.data(), a.values + window.offset * sizeof(float), n * sizeof(float));
      return true;
    }
    out.resize(n);
    for (std::uint64_t s = 0; s < n; ++s)
      if (!number(item(window, s), out[s])) return false;
    return true;
  }

  const PickleDocument& doc_;
  std::unordered_map<std::uint32_t, FlatArray> arrays_;
  std::uint64_t total_ = 0;
};

}  // namespace

namespace {

// Decompressed bytes in a buffer that is not zero-filled first: inflate writes all of it.
struct Inflated {
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t size = 0;
};

}  // namespace

Bytes gzip(std::span<const std::uint8_t> data) {
  z_stream zs{};
  // Level 6, window 15 bits with the gzip wrapper (16 +), default memory and strategy.
  if (deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::bad_alloc();
  struct Guard {
    z_stream* zs;
    ~Guard() { deflateEnd(zs); }
  } guard{&zs};
  // zlib counts in 32 bits: input and output go through in pieces.
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  Bytes out;
  std::size_t at = 0, used = 0;
  int flush = Z_NO_FLUSH;
  while (flush != Z_FINISH) {
    const std::size_t piece = std::min(data.size() - at, kPiece);
    zs.next_in = const_cast<Bytef*>(data.data() + at);
    zs.avail_in = static_cast<uInt>(piece);
    at += piece;
    flush = at == data.size() ? Z_FINISH : Z_NO_FLUSH;
    do {
      out.resize(used + kPiece);
      zs.next_out = out.data() + used;
      zs.avail_out = static_cast<uInt>(kPiece);
      if (deflate(&zs, flush) == Z_STREAM_ERROR) throw std::bad_alloc();
      used = out.size() - zs.avail_out;
    } while (zs.avail_out == 0);
  }
  out.resize(used);
  return out;
}

namespace {

std::optional<Inflated> inflate_gzip(std::span<const std::uint8_t> compressed, std::size_t limit) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  struct Guard {
    z_stream* zs;
    ~Guard() { inflateEnd(zs); }
  } guard{&zs};

  // The trailer's length field (of the last member, modulo 2^32) is a good first guess at
  // the output size; one byte more lets inflate finish the stream without growing the buffer.
  // The whole output is at least that length (the true length of the last member is it plus
  // a multiple of 2^32, and a damaged field fails inflate's own check), so a field beyond the
  // limit is refused before anything is inflated.
  // Deflate expands at most 1032-fold, which bounds what a damaged trailer can ask for.
  std::size_t guess = compressed.size() * 4;
  if (compressed.size() >= 18) {
    const std::uint8_t* t = compressed.data() + compressed.size() - 4;
    const std::size_t stated = std::size_t{t[0]} | std::size_t{t[1]} << 8 |
                               std::size_t{t[2]} << 16 | std::size_t{t[3]} << 24;
    if (stated > limit) return std::nullopt;
    guess = std::min(stated + 1, compressed.size() * 1032);
  }
  // One byte beyond the limit tells a stream that ends exactly at it from one that goes on.
  const std::size_t ceiling = limit + 1;
  std::size_t capacity = std::min<std::size_t>(ceiling, std::max<std::size_t>(guess, 1 << 16));
  Inflated out{std::make_unique_for_overwrite<std::uint8_t[]>(capacity), 0};

  const std::uint8_t* in = compressed.data();
  std::size_t remaining = compressed.size();
  while (remaining > 0) {
    // One gzip member.
    for (;;) {
      if (zs.avail_in == 0) {
        zs.next_in = const_cast<Bytef*>(in);
        zs.avail_in = static_cast<uInt>(std::min<std::size_t>(remaining, 1u << 30));
      }
      if (out.size == capacity) {
        if (capacity >= ceiling) return std::nullopt;
        capacity = std::min(ceiling, capacity * 2);
        auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
        std::memcpy(bigger.get(), out.data.get(), out.size);
        out.data = std::move(bigger);
      }
      zs.next_out = out.data.get() + out.size;
      zs.avail_out = static_cast<uInt>(std::min<std::size_t>(capacity - out.size, 1u << 30));
      const std::size_t before_out = zs.avail_out;
      const std::size_t before_in = zs.avail_in;
      const int ret = inflate(&zs, Z_NO_FLUSH);
      out.size += before_out - zs.avail_out;
      in += before_in - zs.avail_in;
      remaining -= before_in - zs.avail_in;
      if (ret == Z_STREAM_END) break;
      // Z_BUF_ERROR with all input used means the member is cut short.
      if (ret != Z_OK && !(ret == Z_BUF_ERROR && remaining > 0)) return std::nullopt;
      if (ret == Z_BUF_ERROR && zs.avail_in != 0) return std::nullopt;
    }
    // Members may follow, separated by zero padding.
    while (remaining > 0 && *in == 0) ++in, --remaining;
    zs.avail_in = 0;
    if (remaining > 0 && inflateReset(&zs) != Z_OK) return std::nullopt;
  }
  if (out.size > limit) return std::nullopt;
  return out;
}

}  // namespace

std::optional<Bytes> gunzip(std::span<const std::uint8_t> compressed, std::size_t limit) {
  auto out = inflate_gzip(compressed, limit);
  if (!out) return std::nullopt;
  return Bytes(out->data.get(), out->data.get() + out->size);
}

std::optional<Pedestals> pedestals_from_pickle(std::span<const std::uint8_t> pickle) {
  auto doc = read_pickle(pickle);
  if (!doc || doc->root().type() == PickleValue::Type::None) return std::nullopt;
  return PedestalReader(*doc).read(doc->root());
}

std::optional<Pedestals> pedestals_from_gzip(std::span<const std::uint8_t> compressed) {
  try {
    auto raw = inflate_gzip(compressed, kMaxInflatedSize);
    if (!raw) return std::nullopt;
    return pedestals_from_pickle({raw->data.get(), raw->size});
  } catch (const std::bad_alloc&) {
    // Pedestals that do not fit in memory are unusable like any others: no correction.
    return std::nullopt;
  }
}

std::optional<Pedestals> load_pedestals(const Acquisition& acq) {
  auto blob = acq.misc_data(MiscDataKind::PedestalsCalibration);
  if (!blob) return std::nullopt;
  return pedestals_from_gzip(*blob);
}

tl::expected<void, CorrectionError> Pedestals::correct(Event& event, const Params& params) const {
  const std::uint64_t samples = params.samples;
  const std::uint64_t channels =
      std::min<std::uint64_t>(params.channels, event.window_labels.size());
  const auto mismatch = tl::unexpected(CorrectionError::ShapeMismatch);
  for (std::uint64_t i = 0; i < channels; ++i) {
    const auto& labels = event.window_labels[i];
    if (labels.empty()) continue;
    if (i >= event.data.size()) return mismatch;
    auto& values = event.data[i];
    if (values.empty()) continue;
    if (i >= data.size() || samples == 0) return mismatch;
    const auto& channel = data[i];
    for (std::size_t start = 0, w = 0; start < values.size(); start += samples, ++w) {
      if (w >= labels.size() || labels[w] >= channel.size()) return mismatch;
      const auto& cells = channel[labels[w]];
      const std::size_t end =
          static_cast<std::size_t>(std::min<std::uint64_t>(values.size(), start + samples));
      if (end - start > cells.size()) {
        // Correct what exists before reporting the first missing cell.
        for (std::size_t j = start; j < start + cells.size(); ++j) values[j] -= cells[j - start];
        return mismatch;
      }
      for (std::size_t j = start; j < end; ++j) values[j] -= cells[j - start];
    }
  }
  return {};
}

Corrected::Corrected(const Acquisition& acq, std::span<const std::uint64_t> indices,
                     const Corrections& corrections, SeriesObserver* observer)
    : acq_(acq), indices_(indices), corrections_(corrections), observer_(observer) {
  if (auto p = Parser::for_params(corrections.params))
    parser_.emplace(*p);
  else
    parser_error_ = p.error();
}

void Corrected::skip(std::uint64_t index, SkipReason reason) {
  if (observer_) observer_->skipped(SkippedEvent{index, std::move(reason)});
}

void Corrected::advance() {
  if (observer_ && !observer_->advanced(position_)) stopped_ = true;
}

std::optional<tl::expected<void, CorrectionError>> Corrected::next_into(Event& out) {
  while (position_ < indices_.size() && !stopped_) {
    const std::uint64_t index = indices_[position_++];
    if (!parser_) {
      skip(index, *parser_error_);
      advance();
      continue;
    }
    auto bytes = acq_.get(index);
    if (!bytes) {
      skip(index, bytes.error());
      advance();
      continue;
    }
    if (auto parsed = parser_->parse_into(*bytes, out); !parsed) {
      skip(index, parsed.error());
      advance();
      continue;
    }
    last_index_ = index;
    tl::expected<void, CorrectionError> result;
    if (corrections_.pedestals) {
      if (auto ok = corrections_.pedestals->correct(out, corrections_.params); !ok) {
        skip(index, ok.error());
        result = tl::unexpected(ok.error());
      }
    }
    advance();
    return result;
  }
  return std::nullopt;
}

std::optional<tl::expected<Event, CorrectionError>> Corrected::next() {
  Event event;
  auto result = next_into(event);
  if (!result) return std::nullopt;
  if (!*result) return tl::unexpected(result->error());
  return tl::expected<Event, CorrectionError>(std::move(event));
}

}  // namespace tarn
