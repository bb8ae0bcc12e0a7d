/*
 * Turns misc data kinds into names and back; parsing compares the text with what `to_string`
 * gives, so a name is spelled in one place.
 */
#include "acq/misc_data.h"

namespace tarn {

std::string_view to_string(MiscDataKind kind) {
  switch (kind) {
    case MiscDataKind::ReadoutMetadata: return "readout_metadata";
    case MiscDataKind::PedestalsCalibration: return "pedestals_calibration";
    case MiscDataKind::TimingCalibration: return "timing_calibration";
    case MiscDataKind::Adc2mvCalibration: return "adc2mv_calibration";
  }
  return "readout_metadata";
}

tl::expected<MiscDataKind, MetadataError> misc_data_kind_from_str(std::string_view text) {
  // A new kind can be parsed only once it is listed in `kMiscDataKinds`.
  for (auto kind : kMiscDataKinds)
    if (to_string(kind) == text) return kind;
  return tl::unexpected(MetadataError(MetadataError::Kind::InvalidFormat));
}

}  // namespace tarn
