// One whole CSV export as a caller asks for it: the acquisition's own params, its stored
// pedestals when correction is wanted, and the events written in groups of 1000.
//
// Pedestals that cannot be loaded for any reason (missing, unreadable, not decodable) are
// not an error: the export then runs uncorrected. The metadata is read first, so an
// acquisition whose metadata is unusable fails with that `MetadataError` before anything
// else happens.
//
// Thread safety: touches only the disk; concurrent exports must write different files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <variant>

#include <tl/expected.hpp>

#include "acq/acquisition.h"
#include "acq/csv_export.h"

namespace tarn {

using ExportJobError = std::variant<MetadataError, ExportError>;

tl::expected<void, ExportJobError> export_acquisition_csv(const Acquisition& acq,
                                                          std::span<const std::uint64_t> indices,
                                                          const std::filesystem::path& out_dir,
                                                          bool pedestals_correction,
                                                          SeriesObserver* observer = nullptr);

}  // namespace tarn
