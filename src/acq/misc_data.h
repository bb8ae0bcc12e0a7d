// The four kinds of misc data an acquisition may carry, one file each in its directory.
//
// A kind's name is both its text form (the HTTP `type` parameter) and its file name. The
// library treats the content as opaque bytes; reading and writing live on `Acquisition`.
//
// Thread safety: pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include <tl/expected.hpp>

#include "acq/error.h"

namespace tarn {

enum class MiscDataKind : std::uint8_t {
  ReadoutMetadata,
  PedestalsCalibration,
  TimingCalibration,
  Adc2mvCalibration,
};

inline constexpr std::array<MiscDataKind, 4> kMiscDataKinds = {
    MiscDataKind::ReadoutMetadata, MiscDataKind::PedestalsCalibration,
    MiscDataKind::TimingCalibration, MiscDataKind::Adc2mvCalibration};

std::string_view to_string(MiscDataKind kind);
// Exact, case-sensitive match of one of the four names; `InvalidFormat` otherwise.
tl::expected<MiscDataKind, MetadataError> misc_data_kind_from_str(std::string_view text);

}  // namespace tarn
