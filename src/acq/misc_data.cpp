#include "acq/misc_data.h"

#include "acq/acquisition.h"
#include "acq/file_io.h"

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
  for (auto kind : kMiscDataKinds)
    if (to_string(kind) == text) return kind;
  return tl::unexpected(MetadataError(MetadataError::Kind::InvalidFormat));
}

tl::expected<Bytes, AcquisitionError> Acquisition::misc_data(MiscDataKind kind) const {
  auto bytes = read_whole_file(path_ / to_string(kind));
  if (!bytes) {
    if (bytes.error().missing()) return tl::unexpected(AcquisitionError::Kind::NoSuchMiscData);
    return tl::unexpected(AcquisitionError::access(bytes.error().text()));
  }
  return std::move(*bytes);
}

tl::expected<void, AcquisitionError> Acquisition::set_misc_data(
    MiscDataKind kind, std::span<const std::uint8_t> bytes) const {
  auto replaced = replace_whole_file(path_ / to_string(kind), bytes);
  if (!replaced) return tl::unexpected(AcquisitionError(AcquisitionError::Kind::WriteError, os_error_text(replaced.error())));
  return {};
}

}  // namespace tarn
