// The native pickle reader and pedestal loading from arbitrary bytes: every input gives a
// document or an error, every value of a document can be visited, and pedestal loading
// (from the raw pickle and, for gzip-looking input, from the stored form) never crashes.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "acq/pedestal.h"
#include "acq/pickle_reader.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Visits every object once: documents share objects and may contain themselves.
void visit(const tarn::PickleDocument& doc, tarn::PickleValue v,
           std::set<std::pair<int, std::uint32_t>>& seen) {
  using Type = tarn::PickleValue::Type;
  if (v.type() >= Type::String && !seen.insert({static_cast<int>(v.type()), v.ref()}).second)
    return;
  switch (v.type()) {
    case Type::String:
    case Type::Bytes: (void)doc.text(v).size(); break;
    case Type::List:
    case Type::Tuple:
      for (auto item : doc.items(v)) visit(doc, item, seen);
      break;
    case Type::Dict:
      for (const auto& [key, value] : doc.entries(v)) {
        visit(doc, key, seen);
        visit(doc, value, seen);
      }
      (void)doc.find(v, "data");
      break;
    case Type::Array: {
      const auto& a = doc.array(v);
      check(a.element_count() * tarn::element_size(a.element) == a.data.size());
      check(a.to_float32_row_major().size() == a.element_count());
      break;
    }
    default: break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  if (auto doc = tarn::read_pickle(bytes)) {
    std::set<std::pair<int, std::uint32_t>> seen;
    visit(*doc, doc->root(), seen);
  }
  (void)tarn::pedestals_from_pickle(bytes);
  if (size >= 2 && data[0] == 0x1f && data[1] == 0x8b) (void)tarn::pedestals_from_gzip(bytes);
  return 0;
}
