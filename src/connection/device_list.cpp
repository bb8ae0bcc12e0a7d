#include "connection/device_list.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "connection/ftdi/d2xx_library.h"
#include "connection/ftdi/d3xx_library.h"
#include "logging/log.h"

namespace tarn {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "tarnserve::connection";

using Listing = tl::expected<std::vector<DeviceListEntry>, ConnectionError>;

// Takes the caller's span by reference so that the error is logged while that span is still open.
Listing failed(const log::Span& span) {
  TARN_ERROR(kTarget, &span, "", log::field("error", message(ConnectionError::ListingFailed)));
  return tl::unexpected(ConnectionError::ListingFailed);
}

}  // namespace

Listing list_serial_devices(const std::string& sys_class_tty, const std::string& dev) {
  log::Span span(log::Level::Info, kTarget, "list_serial_devices");
  std::error_code ec;
  fs::directory_iterator it(sys_class_tty, ec);
  if (ec) return failed(span);
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return failed(span);
    const fs::path entry = it->path();
    // Virtual terminals and pseudo-terminals have no device behind them.
    std::error_code probe;
    // This overload of exists gives false on an error, so an entry that cannot be probed is
    // skipped without failing the listing.
    if (!fs::exists(entry / "device", probe)) continue;
    const std::string name = entry.filename().string();
    if (!fs::exists(fs::path(dev) / name, probe)) continue;
    names.push_back(name);
  }
  // Directory iteration has no defined order. The sort compares characters, so ttyUSB10 comes
  // before ttyUSB2.
  std::sort(names.begin(), names.end());
  std::vector<DeviceListEntry> out;
  out.reserve(names.size());
  for (const auto& name : names) out.push_back(SerialDeviceEntry{(fs::path(dev) / name).string()});
  return out;
}

Listing list_d2xx_devices() {
  log::Span span(log::Level::Info, kTarget, "list_d2xx_devices");
  auto devices = d2xx::device_list();
  if (!devices) return failed(span);
  std::vector<DeviceListEntry> out;
  for (std::size_t i = 0; i < devices->size(); ++i) {
    auto& device = (*devices)[i];
    // A device open elsewhere (this server's own included) is listed with empty texts;
    // it still takes its place in the numbering.
    if (device.serial_number.empty()) continue;
    // With an empty serial number at position 0 and a filled one at position 1, the single entry
    // gets index 1.
    out.push_back(D2xxDeviceEntry{std::move(device.serial_number), std::nullopt, i,
                                  std::move(device.description)});
  }
  return out;
}

tl::expected<D2xxDeviceEntry, ConnectionError> device_entry_of(const D2xxConnection& link) {
  auto description = link.description();
  if (!description) return tl::unexpected(ConnectionError::Other);
  return D2xxDeviceEntry{link.serial_number(), std::nullopt, 0, std::move(*description)};
}

Listing list_d3xx_devices() {
  log::Span span(log::Level::Info, kTarget, "list_d3xx_devices");
  auto records = d3xx::device_info_list();
  if (!records) return failed(span);
  std::vector<DeviceListEntry> out;
  for (std::uint32_t i = 0; i < records->size(); ++i) {
    auto detail = d3xx::device_info_detail(i);
    if (!detail || detail->serial_number.empty()) continue;
    out.push_back(
        D3xxDeviceEntry{std::move(detail->serial_number), std::move(detail->description)});
  }
  return out;
}

Listing list_devices() {
  std::vector<DeviceListEntry> out;
  bool any = false;
  auto take = [&](Listing listed) {
    if (!listed) return;
    // An empty listing is still a success: with no serial ports found and neither vendor library
    // loaded, the result is an empty list, not ListingFailed.
    any = true;
    for (auto& entry : *listed) out.push_back(std::move(entry));
  };
  take(list_serial_devices());
  take(list_d2xx_devices());
  take(list_d3xx_devices());
  if (!any) return tl::unexpected(ConnectionError::ListingFailed);
  return out;
}

}  // namespace tarn
