/*
 * Chains the metadata read, the optional pedestal load and the CSV writer into one call; a failure
 * of the first or the last comes back in one variant, so the caller can tell which step failed.
 */
#include "acq/export_job.h"

#include <utility>

#include "acq/pedestal.h"

namespace tarn {

tl::expected<void, ExportJobError> export_acquisition_csv(const Acquisition& acq,
                                                          std::span<const std::uint64_t> indices,
                                                          const std::filesystem::path& out_dir,
                                                          bool pedestals_correction,
                                                          SeriesObserver* observer) {
  auto metadata = acq.metadata();
  if (!metadata) return tl::unexpected(ExportJobError(std::move(metadata.error())));
  Corrections corrections{std::move(metadata->params), std::nullopt};
  // Without this step `pedestals` stays empty, and the same export call runs either way.
  if (pedestals_correction) corrections.pedestals = load_pedestals(acq);
  auto exported = export_csv_from_acq(acq, indices, corrections, out_dir, kCsvGroupSize, observer);
  if (!exported) return tl::unexpected(ExportJobError(std::move(exported.error())));
  return {};
}

}  // namespace tarn
