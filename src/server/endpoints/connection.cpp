#include "server/endpoints/connection.h"

#include <array>
#include <tuple>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "connection/connection.h"
#include "connection/device_list.h"
#include "connection/serial_allow_list.h"
#include "runtime/runtime.h"
#include "server/endpoints/connection_replies.h"
#include "server/link_refusal.h"
#include "server/socket_address.h"
#include "server/worker_outcome.h"
#include "workers/answer_worker.h"
#include "workers/connection_worker.h"
#include "workers/package_worker.h"

namespace tarn {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace json = boost::json;
using asio::ip::udp;

std::optional<udp::endpoint> parse_udp_address(std::string_view text) {
  // The same literal-only rules as the server's own listening address.
  auto parsed = parse_socket_address(text);
  if (!parsed) return std::nullopt;
  return udp::endpoint(parsed->address(), parsed->port());
}

namespace {

constexpr std::string_view kTarget = "tarnserve::web_api::connection";
constexpr std::string_view kTag = "connection";

// Parameters of PUT /connection/udp.
struct UdpConnectionAddress {
  std::string board;
  std::string receiver;

  static constexpr std::string_view query_model_name = "UdpConnectionAddress";
  static auto query_fields() {
    // The form of a socket address; the address itself must also be valid (octets up to
    // 255, a port up to 65535, an IPv6 address the system parses).
    json::object schema{
        {"type", "string"},
        {"pattern", "^([0-9]{1,3}(\\.[0-9]{1,3}){3}|\\[[0-9A-Fa-f:.%]+\\]):[0-9]{1,5}$"}};
    return std::tuple{
        query_field(&UdpConnectionAddress::board, "board",
                    "Socket address which the board receives data on.\n\n"
                    "Must be formatted as `\"{HOST}:{PORT}\"`.",
                    schema, "127.0.0.1:4660"),
        query_field(&UdpConnectionAddress::receiver, "receiver",
                    "Socket address which the board sends data to.\n\n"
                    "Must be formatted as `\"{HOST}:{PORT}\"`.",
                    schema, "127.0.0.1:4661"),
    };
  }
};

// Read and write time limits of a D2XX or D3XX link, given as the two query parameters
// `read_timeout_ms` and `write_timeout_ms` (both, or neither).
struct D2xxTimeouts {
  // Held in 64 bits although a device takes 32, so that a number that is too large can still be
  // read and then be refused by refuse_long_timeouts() with a message naming the limit.
  std::uint64_t read_timeout_ms = 0;
  std::uint64_t write_timeout_ms = 0;

  static constexpr std::string_view query_model_name = "D2xxTimeouts";
  static constexpr std::string_view query_group_name = "timeouts";
  static auto query_fields() {
    return std::tuple{
        query_field(&D2xxTimeouts::read_timeout_ms, "read_timeout_ms",
                    "The read timeout in milliseconds. Given together with `write_timeout_ms`, "
                    "the two set the link's timeouts.",
                    openapi::unsigned_schema("int64"), 5),
        query_field(&D2xxTimeouts::write_timeout_ms, "write_timeout_ms",
                    "The write timeout in milliseconds. Given together with `read_timeout_ms`, "
                    "the two set the link's timeouts.",
                    openapi::unsigned_schema("int64"), 5),
    };
  }
};

// Shared by the serial and D2XX parameters. add_endpoint_schemas() holds a second copy of this
// wording for the component schema; change both together.
constexpr std::string_view kRtsCtsText =
    "Whether RTS/CTS flow control is enabled. If provided, this will enable/disable\n"
    "RTS/CTS flow control.\n\n"
    "An 8-bit integer rather than a boolean, as query parameters have no boolean type:\n"
    "1 enables flow control and every other value disables it.";
constexpr std::string_view kBaudRateText =
    "The baud rate. If provided, this will adjust the baud rate.";
constexpr std::string_view kSerialNumberText =
    "The serial number. If specified, this will close and reopen the connection.";

// The schema states the 8-bit range through `maximum`, on top of a 32-bit format. The range
// matches the std::uint8_t of the `rts_cts` fields.
json::object u8_query_schema() {
  auto schema = openapi::unsigned_schema("int32");
  schema["maximum"] = 255;
  return schema;
}

// The longest serial write limit: a stalled port must fail its send before the requester's
// 5 s limit, so that no command is answered 408 and carried out later.
constexpr std::uint64_t kMaxSerialTimeoutMs = 4000;

// Parameters of PUT /connection/serial.
struct SerialConfiguration {
  // Its presence selects the mode of the request: with a port the handler connects anew, without
  // one it only changes the serial link that is already open.
  std::optional<std::string> port;
  // Used by the connect when a port is given, otherwise set on the open link; see
  // configure_serial().
  std::optional<std::uint32_t> baud_rate;
  std::optional<std::uint8_t> rts_cts;
  // Any 64-bit count is accepted; configure_serial() caps it to what std::chrono::milliseconds can
  // hold.
  std::optional<std::uint64_t> timeout_ms;

  static constexpr std::string_view query_model_name = "SerialConfiguration";
  static auto query_fields() {
    return std::tuple{
        query_field(&SerialConfiguration::port, "port",
                    "The serial port. If specified, this will close and reopen the connection.",
                    openapi::string_schema(), "/dev/ttyUSB0"),
        query_field(&SerialConfiguration::baud_rate, "baud_rate", kBaudRateText,
                    openapi::unsigned_schema("int32"), 115200),
        query_field(&SerialConfiguration::rts_cts, "rts_cts", kRtsCtsText, u8_query_schema()),
        query_field(&SerialConfiguration::timeout_ms, "timeout_ms",
                    "Timeout in milliseconds for I/O operations. If provided, this will adjust\n"
                    "the timeout.\n\n"
                    "A command is written whole: the port has this long to take it before the\n"
                    "write fails (1000 ms until set). At most 4000 ms, so that a port that\n"
                    "stops taking bytes fails the send before the request's own time limit.",
                    [] {
                      auto schema = openapi::unsigned_schema("int64");
                      schema["maximum"] = kMaxSerialTimeoutMs;
                      return schema;
                    }()),
    };
  }
};

// Parameters of PUT /connection/d2xx.
struct D2xxConfiguration {
  // As with the serial port, a value here means connect first, and no value means configure the
  // open D2XX link.
  std::optional<std::string> serial_number;
  std::optional<std::uint32_t> baud_rate;
  std::optional<std::uint8_t> rts_cts;
  std::optional<D2xxTimeouts> timeouts;

  static constexpr std::string_view query_model_name = "D2xxConfiguration";
  static auto query_fields() {
    return std::tuple{
        query_field(&D2xxConfiguration::serial_number, "serial_number", kSerialNumberText,
                    openapi::string_schema()),
        query_field(&D2xxConfiguration::baud_rate, "baud_rate", kBaudRateText,
                    openapi::unsigned_schema("int32"), 115200),
        query_field(&D2xxConfiguration::rts_cts, "rts_cts", kRtsCtsText, u8_query_schema()),
        query_field_group(&D2xxConfiguration::timeouts),
    };
  }
};

// Parameters of PUT /connection/d3xx.
struct D3xxConfiguration {
  // Selects between connecting and configuring, as for D2XX. There is no baud rate or flow control
  // field for this kind of link.
  std::optional<std::string> serial_number;
  std::optional<D2xxTimeouts> timeouts;

  static constexpr std::string_view query_model_name = "D3xxConfiguration";
  static auto query_fields() {
    return std::tuple{
        query_field(&D3xxConfiguration::serial_number, "serial_number", kSerialNumberText,
                    openapi::string_schema()),
        query_field_group(&D3xxConfiguration::timeouts),
    };
  }
};

// Body of GET /connection/info: every key is always present. `state` is the link's health
// (null without a link); `reason` and `since` say why and since when it is lost (null while
// it is up), `since` in UTC.
struct ConnectionInfoResponse {
  std::optional<std::string> connection_type;
  std::optional<ConnectionInfo> connection_info;
  std::optional<LinkStatus> status;

  bool lost() const { return status && status->state != LinkState::Up; }

  static constexpr std::string_view reply_model_name = "ConnectionInfoResponse";
  static constexpr std::string_view reply_description =
      "Schema representing information about the current connection.";
  static auto reply_fields() {
    using R = ConnectionInfoResponse;
    auto state_schema = openapi::nullable(
        json::object{{"type", "string"}, {"enum", json::array{"up", "lost", "reopening"}}});
    return std::tuple{
        reply_computed<R>("connected", "Indicates whether or not there is an open connection.",
                          [](const R& v) { return v.connection_info.has_value(); }),
        reply_field(&R::connection_type, "connection_type",
                    "Indicates the type of connection, if one exists.\n\n"
                    "Values are `\"udp\"`, `\"serial\"`, and `\"d2xx\"`."),
        reply_field(&R::connection_info, "connection_info"),
        reply_computed<R>(
            "state",
            "Whether the link works: `\"up\"`; `\"lost\"` when its device has gone or the "
            "board's host refuses its datagrams; `\"reopening\"` while a lost serial, D2XX or "
            "D3XX link is being opened again with the same settings. Null without a connection.",
            [](const R& v) {
              return v.status ? std::optional<std::string>(name(v.status->state)) : std::nullopt;
            },
            std::move(state_schema)),
        reply_computed<R>("reason",
                          "Why the link is lost: the system's or the device library's error "
                          "text. Null while it is up.",
                          [](const R& v) {
                            return v.lost() ? std::optional<std::string>(v.status->reason)
                                            : std::nullopt;
                          }),
        reply_computed<R>("since", "When the link was lost (UTC, RFC 3339). Null while it is up.",
                          [](const R& v) {
                            return v.lost() ? std::optional<std::string>(utc_text(v.status->since))
                                            : std::nullopt;
                          }),
    };
  }
};

struct DeviceList {
  std::vector<DeviceListEntry> devices;

  static constexpr std::string_view reply_model_name = "DeviceList";
  static constexpr std::string_view reply_description = "Schema for listing available devices.";
  static auto reply_fields() {
    return std::tuple{reply_field(&DeviceList::devices, "devices", "Vector of available devices.")};
  }
};

// Routes with query parameters pass the one name "payload"; routes without any leave the list
// empty.
SpanOptions span_options(std::vector<std::string> input_names = {}) {
  return SpanOptions{.target = std::string(kTarget), .input_names = std::move(input_names)};
}

// T appears only in the return type and cannot be deduced, so callers name it. This lets one line
// return a RequestError from handlers with different result types.
template <class T>
Outcome<T> fail(RequestError kind) {
  return tl::unexpected(kind);
}

// A copy of the open link, nullopt inside when none is open.
asio::awaitable<Outcome<std::optional<Connection>>> open_link(HandlerContext& ctx) {
  auto link = co_await ctx.state.workers->connection().connection();
  co_return answered(ctx, "the connection worker", std::move(link));
}

// Why `text` is not a socket address, for the log record of a refused request.
std::string why_not_an_address(std::string_view text) {
  // Meant for text that parse_udp_address() has already refused: the checks run from the port to
  // the host, and what is left at the end is blamed on the host. The last colon is the one that
  // matters, since an IPv6 address has colons of its own: "[::1]:4660" splits into "[::1]" and
  // "4660".
  const auto colon = text.rfind(':');
  // A closing bracket at the end means the last colon lies inside an IPv6 address, as in "[::1]",
  // so there is no port to look at. The {:?} format quotes and escapes the client's text, which
  // keeps control characters out of the log record.
  if (colon == std::string_view::npos || text.ends_with(']')) {
    return fmt::format("{:?} has no port: expected \"{{HOST}}:{{PORT}}\"", text);
  }
  const std::string_view port = text.substr(colon + 1);
  // "70000" fails because it does not fit 16 bits. The sign is tested separately, so "+80" is
  // reported as a bad port whether or not the number parser takes a leading plus.
  if (!parse_query_value<std::uint16_t>(port) || port.starts_with('+')) {
    return fmt::format("{:?} is not a port number (0 to 65535)", port);
  }
  // With a well-formed port the host must be the cause: "localhost:4660" is reported with
  // "localhost" quoted.
  return fmt::format(
      "{:?} is not an IP address literal (host names are not resolved; an IPv6 address goes "
      "in square brackets)",
      text.substr(0, colon));
}

// A refused connect: OpenFailed with the words of the system or the device library.
RequestError open_failed(HandlerContext& ctx, const ConnectionRefusal& refusal) {
  if (refusal.kind != ConnectionWorkerError::ConnectionFailed) return RequestError::Unknown;
  return refusal.reason.empty() ? RequestError::OpenFailed
                                : ctx.refuse(RequestError::OpenFailed, refusal.reason);
}

// The reply of a connect command as the request's outcome.
Outcome<std::nullptr_t> connect_outcome(HandlerContext& ctx, Requested<ConnectionStatus> status) {
  return answered(ctx, "the connection worker", std::move(status),
                  [&ctx](const ConnectionRefusal& refusal) { return open_failed(ctx, refusal); })
      .map(to_null);
}

asio::awaitable<Outcome<std::nullptr_t>> connect_udp(HandlerContext& ctx,
                                                     UdpConnectionAddress address) {
  const auto board = parse_udp_address(address.board);
  if (!board) {
    co_return fail<std::nullptr_t>(
        ctx.refuse(RequestError::InvalidArguments, "board: " + why_not_an_address(address.board)));
  }
  const auto receiver = parse_udp_address(address.receiver);
  if (!receiver) {
    co_return fail<std::nullptr_t>(ctx.refuse(RequestError::InvalidArguments,
                                              "receiver: " + why_not_an_address(address.receiver)));
  }
  auto status = co_await ctx.state.workers->connection().connect_udp(*board, *receiver);
  co_return connect_outcome(ctx, std::move(status));
}

// The baud rate a connect uses when none is given.
constexpr std::uint32_t kDefaultBaudRate = 115200;
// The largest time limit the vendor libraries take (an unsigned 32-bit count of ms).
constexpr std::uint64_t kMaxDeviceTimeoutMs = 0xFFFFFFFFu;

// Runs one link setting on the handler pool: a device call may wait for the device lock
// for as long as the reader's read time limit, which must not hold a runtime thread.
// Callers make the awaitable in a statement of its own, as for every coroutine here taking
// arguments with destructors: g++ 12 destroys such an argument twice when the call is the
// operand of co_await (a double free of the setting's captured link).
asio::awaitable<Outcome<std::nullptr_t>> apply_setting(
    HandlerContext& ctx, std::function<tl::expected<void, ConnectionError>()> setting,
    RequestError on_failure) {
  // The setting is moved into the job and must own what it uses; the lambdas passed in capture the
  // link by value for that reason.
  auto job = run_blocking(*ctx.state.blocking, std::move(setting));
  // Starts out as a failure, so that a job ending in an exception leaves it that way. Without this
  // initial value the catch block below would have to set one.
  tl::expected<void, ConnectionError> applied = tl::unexpected(ConnectionError::Other);
  // An exception from the job is treated like a refused setting: both end in `on_failure`, and
  // nothing is thrown into the handler.
  try {
    applied = co_await std::move(job);
  } catch (...) {
  }
  if (!applied) co_return fail<std::nullptr_t>(on_failure);
  co_return nullptr;
}

// The open link as a link of kind T: `none` when no link is open, InvalidConnectionType
// when it is of another kind.
template <class T>
asio::awaitable<Outcome<T>> link_of_kind(HandlerContext& ctx, RequestError none) {
  auto open = co_await open_link(ctx);
  if (!open) co_return fail<T>(open.error());
  if (!*open) co_return fail<T>(none);
  const T* link = (*open)->template as<T>();
  if (link == nullptr) co_return fail<T>(RequestError::InvalidConnectionType);
  // A device that has gone takes no setting; the reader reopens it with the ones it had.
  if (auto lost = refuse_if_lost(ctx, **open)) co_return fail<T>(*lost);
  co_return *link;
}

// Absent timeouts fit. The limit itself is allowed: 4294967295 ms passes and 4294967296 ms does
// not. One value over the limit is enough to fail the pair.
bool timeouts_fit(const std::optional<D2xxTimeouts>& timeouts) {
  return !timeouts || (timeouts->read_timeout_ms <= kMaxDeviceTimeoutMs &&
                       timeouts->write_timeout_ms <= kMaxDeviceTimeoutMs);
}

// The settings a configure request may carry, each applied to the open link of kind Link
// when given, in the order of `apply_settings`; the first refused one ends the request.
// A baud rate given with a connect was applied by the connect and is not set again.
struct LinkSettings {
  std::optional<std::uint32_t> baud_rate = std::nullopt;
  std::optional<std::uint8_t> rts_cts = std::nullopt;
  std::optional<D2xxTimeouts> timeouts = std::nullopt;  // D2XX, D3XX
  std::optional<std::chrono::milliseconds> timeout =
      std::nullopt;  // serial; its outcome is ignored
};

template <class Link>
asio::awaitable<Outcome<std::nullptr_t>> apply_settings(HandlerContext& ctx, Link link,
                                                        LinkSettings settings) {
  using std::chrono::milliseconds;
  if constexpr (requires { link.set_baud_rate(0u); }) {
    if (settings.baud_rate) {
      const auto baud = *settings.baud_rate;
      auto applying = apply_setting(
          ctx, [link, baud] { return link.set_baud_rate(baud); },
          RequestError::ConfigurationFailed);
      auto set = co_await std::move(applying);
      if (!set) co_return set;
    }
  }
  if constexpr (requires { link.set_timeout(milliseconds()); }) {
    if (settings.timeout) (void)link.set_timeout(*settings.timeout);  // touches no device
  }
  if constexpr (requires { link.set_timeouts(milliseconds(), milliseconds()); }) {
    if (settings.timeouts) {
      const milliseconds read(settings.timeouts->read_timeout_ms);
      const milliseconds write(settings.timeouts->write_timeout_ms);
      auto applying = apply_setting(
          ctx, [link, read, write] { return link.set_timeouts(read, write); },
          RequestError::ConfigurationFailed);
      auto set = co_await std::move(applying);
      if (!set) co_return set;
    }
  }
  if constexpr (requires { link.set_flow_control_rts_cts(true); }) {
    if (settings.rts_cts) {
      // 1 switches flow control on; every other value switches it off.
      const bool enabled = *settings.rts_cts == 1;
      auto applying = apply_setting(
          ctx, [link, enabled] { return link.set_flow_control_rts_cts(enabled); },
          RequestError::ConfigurationFailed);
      auto set = co_await std::move(applying);
      if (!set) co_return set;
    }
  }
  co_return nullptr;
}

// Success is an Outcome holding nullptr, so callers test the Outcome and not the value inside it.
// They call this before connecting: a request with unusable timeouts must not close the open link
// on its way to being refused.
Outcome<std::nullptr_t> refuse_long_timeouts(HandlerContext& ctx,
                                             const std::optional<D2xxTimeouts>& timeouts) {
  if (timeouts_fit(timeouts)) return nullptr;
  return fail<std::nullptr_t>(ctx.refuse(
      RequestError::InvalidArguments,
      fmt::format("timeouts above {} ms cannot be given to the device", kMaxDeviceTimeoutMs)));
}

// Only serial devices: any other path (a file, another user's terminal) is refused before it
// is opened. The check looks at the file system: on the handler pool.
asio::awaitable<Outcome<std::nullptr_t>> refuse_foreign_port(HandlerContext& ctx,
                                                             const std::string& port) {
  std::function<tl::expected<void, std::string>()> checking = [port,
                                                               settings = ctx.state.settings] {
    return check_serial_port(port, settings->serial_ports);
  };
  auto job = run_blocking(*ctx.state.blocking, std::move(checking));
  tl::expected<void, std::string> allowed = tl::unexpected(std::string("the check failed"));
  try {
    allowed = co_await std::move(job);
  } catch (...) {
  }
  if (!allowed) {
    co_return fail<std::nullptr_t>(
        ctx.refuse(RequestError::InvalidArguments, "port: " + allowed.error()));
  }
  co_return nullptr;
}

// What a device connect request of parameters Config does that the others do not: the
// checks of its parameters, the device it names (if any), the connect to it, the link kind
// its settings apply to and the error when none of that kind is open, and the settings.
template <class Config>
struct DeviceConnect;

template <>
struct DeviceConnect<SerialConfiguration> {
  using Link = SerialConnection;
  static constexpr RequestError kNoLink = RequestError::InvalidConnectionType;

  static asio::awaitable<Outcome<std::nullptr_t>> check(HandlerContext& ctx,
                                                        const SerialConfiguration& config) {
    if (config.timeout_ms && *config.timeout_ms > kMaxSerialTimeoutMs) {
      co_return fail<std::nullptr_t>(
          ctx.refuse(RequestError::InvalidArguments,
                     fmt::format("timeout_ms: {} is above the most a serial write may wait, {} ms",
                                 *config.timeout_ms, kMaxSerialTimeoutMs)));
    }
    if (!config.port) co_return nullptr;
    auto checking = refuse_foreign_port(ctx, *config.port);
    auto checked = co_await std::move(checking);
    co_return checked;
  }
  static const std::optional<std::string>& device(const SerialConfiguration& config) {
    return config.port;
  }
  static asio::awaitable<Requested<ConnectionStatus>> connect(HandlerContext& ctx,
                                                              const SerialConfiguration& config) {
    return ctx.state.workers->connection().connect_serial(
        *config.port, config.baud_rate.value_or(kDefaultBaudRate));
  }
  static LinkSettings settings(const SerialConfiguration& config) {
    LinkSettings settings{.baud_rate = config.port ? std::nullopt : config.baud_rate,
                          .rts_cts = config.rts_cts};
    if (config.timeout_ms) settings.timeout = std::chrono::milliseconds(*config.timeout_ms);
    return settings;
  }
};

// D2XX and D3XX devices: named by serial number, with time limits the libraries must take.
template <class Config>
struct SerialNumberedDevice {
  static constexpr RequestError kNoLink = RequestError::NotConnected;

  static asio::awaitable<Outcome<std::nullptr_t>> check(HandlerContext& ctx, const Config& config) {
    co_return refuse_long_timeouts(ctx, config.timeouts);
  }
  static const std::optional<std::string>& device(const Config& config) {
    return config.serial_number;
  }
};

template <>
struct DeviceConnect<D2xxConfiguration> : SerialNumberedDevice<D2xxConfiguration> {
  using Link = D2xxConnection;

  static asio::awaitable<Requested<ConnectionStatus>> connect(HandlerContext& ctx,
                                                              const D2xxConfiguration& config) {
    return ctx.state.workers->connection().connect_d2xx(
        *config.serial_number, config.baud_rate.value_or(kDefaultBaudRate));
  }
  static LinkSettings settings(const D2xxConfiguration& config) {
    return LinkSettings{.baud_rate = config.serial_number ? std::nullopt : config.baud_rate,
                        .rts_cts = config.rts_cts,
                        .timeouts = config.timeouts};
  }
};

template <>
struct DeviceConnect<D3xxConfiguration> : SerialNumberedDevice<D3xxConfiguration> {
  using Link = D3xxConnection;

  static asio::awaitable<Requested<ConnectionStatus>> connect(HandlerContext& ctx,
                                                              const D3xxConfiguration& config) {
    return ctx.state.workers->connection().connect_d3xx(*config.serial_number);
  }
  static LinkSettings settings(const D3xxConfiguration& config) {
    return LinkSettings{.timeouts = config.timeouts};
  }
};

// PUT /connection/serial, /d2xx and /d3xx: with a device given, the open link is replaced by
// one to it; then the request's settings go to the open link, which must be of the
// endpoint's kind. (The UDP connect always connects and takes no settings afterwards.)
template <class Config>
asio::awaitable<Outcome<std::nullptr_t>> connect_device(HandlerContext& ctx, Config config) {
  using Parts = DeviceConnect<Config>;
  auto checking = Parts::check(ctx, config);
  auto checked = co_await std::move(checking);
  if (!checked) co_return checked;
  if (Parts::device(config)) {
    auto connecting = Parts::connect(ctx, config);
    auto status = co_await std::move(connecting);
    auto connected = connect_outcome(ctx, std::move(status));
    if (!connected) co_return connected;
  }
  auto link = co_await link_of_kind<typename Parts::Link>(ctx, Parts::kNoLink);
  if (!link) co_return fail<std::nullptr_t>(link.error());
  auto applying = apply_settings(ctx, std::move(*link), Parts::settings(config));
  auto applied = co_await std::move(applying);
  co_return applied;
}

asio::awaitable<Outcome<std::nullptr_t>> disconnect(HandlerContext& ctx) {
  auto status = co_await ctx.state.workers->connection().disconnect();
  co_return answered(ctx, "the connection worker", std::move(status), [](const ConnectionRefusal&) {
    return RequestError::DisconnectFailed;
  }).map(to_null);
}

asio::awaitable<Outcome<std::nullptr_t>> clear_buffers(HandlerContext& ctx) {
  auto open = co_await open_link(ctx);
  auto link = std::move(open).and_then(needs_link);
  if (!link) co_return fail<std::nullptr_t>(link.error());
  if (auto lost = refuse_if_lost(ctx, *link)) co_return fail<std::nullptr_t>(*lost);
  // Only serial and D2XX links keep buffers of their own; UDP and D3XX have none.
  std::function<tl::expected<void, ConnectionError>()> clearing;
  if (const auto* serial = link->as<SerialConnection>()) {
    clearing = [serial = *serial] { return serial.clear_buffers(); };
  } else if (const auto* d2xx = link->as<D2xxConnection>()) {
    clearing = [d2xx = *d2xx] { return d2xx.clear_buffers(); };
  }
  if (clearing) {
    auto clearing_job = apply_setting(ctx, std::move(clearing), RequestError::Unknown);
    auto cleared = co_await std::move(clearing_job);
    if (!cleared) co_return cleared;
  }
  ctx.state.workers->answer().reset();
  auto reset = co_await ctx.state.workers->package().reset();
  co_return answered(ctx, "the package worker", std::move(reset), [](PackageWorkerError) {
    return RequestError::WorkersNotStarted;
  }).map(to_null);
}

asio::awaitable<Outcome<ConnectionInfoResponse>> connection_info(HandlerContext& ctx) {
  auto link = co_await open_link(ctx);
  if (!link) co_return fail<ConnectionInfoResponse>(link.error());
  if (!*link) co_return ConnectionInfoResponse{};
  auto described = (*link)->info();
  if (!described) co_return fail<ConnectionInfoResponse>(RequestError::Unknown);
  co_return ConnectionInfoResponse{std::string((*link)->kind_name()), std::move(*described),
                                   (*link)->health()->status()};
}

asio::awaitable<Outcome<DeviceList>> list_connections(HandlerContext& ctx) {
  // The vendor libraries' listings block: they run on the handler pool.
  auto listing = run_blocking(*ctx.state.blocking, [] { return list_devices(); });
  tl::expected<std::vector<DeviceListEntry>, ConnectionError> listed =
      tl::unexpected(ConnectionError::ListingFailed);
  try {
    listed = co_await std::move(listing);
  } catch (...) {
  }
  if (!listed) co_return fail<DeviceList>(RequestError::Unknown);
  auto link = co_await open_link(ctx);
  if (!link) co_return fail<DeviceList>(link.error());
  // The device a link holds open is missing from the system's lists.
  if (*link) {
    if (const auto* serial = (*link)->as<SerialConnection>()) {
      listed->push_back(SerialDeviceEntry{serial->port()});
    } else if (const auto* d2xx = (*link)->as<D2xxConnection>()) {
      // Asked of the open device, which may wait for the reader's read.
      auto job =
          run_blocking(*ctx.state.blocking, [device = *d2xx] { return device_entry_of(device); });
      tl::expected<D2xxDeviceEntry, ConnectionError> entry = tl::unexpected(ConnectionError::Other);
      try {
        entry = co_await std::move(job);
      } catch (...) {
      }
      if (entry) listed->push_back(std::move(*entry));
    }
  }
  co_return DeviceList{std::move(*listed)};
}

// Fills in the tag, which keeps these routes together in the OpenAPI document.
openapi::Operation operation(std::string id, std::string summary, std::string_view details,
                             std::vector<openapi::ApiResponse> responses) {
  return openapi::operation(kTag, std::move(id), std::move(summary), details, std::move(responses));
}

// Documented answers of the three device connect endpoints.
std::vector<openapi::ApiResponse> device_responses() {
  return {{"200", "Successfully connected"},
          {"400", "Connection could not be established"},
          openapi::timeout_response(),
          {"409", "Attempted to reconfigure a non-existent connection"},
          {"500", "The open connection refused a setting"},
          {"503", "The board link is lost and is being reopened"}};
}

std::vector<Route> routes() {
  std::vector<Route> out;
  out.push_back(make_route<Query<UdpConnectionAddress>>(
      http::verb::put, "/connection/udp",
      operation("connect_udp", "Connect to a board over UDP.",
                "This will disconnect any open connection before attempting to connect.",
                {{"200", "Successfully connected"},
                 {"400", "Connection could not be established due to invalid addresses"},
                 openapi::timeout_response(),
                 {"500", "The connection worker failed for another reason"}}),
      span_options({"payload"}), connect_udp));
  out.push_back(make_route<Query<SerialConfiguration>>(
      http::verb::put, "/connection/serial",
      operation("configure_serial", "Connect to a board over a serial port.",
                "This method can also be used to configure an open connection, as long\n"
                "as the \"port\" field is not provided.\n\n"
                "If connecting, this method will disconnect any open connection before\n"
                "attempting to connect.\n",
                device_responses()),
      span_options({"payload"}), connect_device<SerialConfiguration>));
  out.push_back(make_route<Query<D2xxConfiguration>>(
      http::verb::put, "/connection/d2xx",
      operation("configure_d2xx", "Connect to a board through D2XX.",
                "This method can also be used to configure an open connection, as long\n"
                "as the \"serial_number\" field is not provided.\n\n"
                "If connecting, this method will disconnect any open connection before\n"
                "attempting to connect.\n\n"
                "Timeouts are given as the two parameters `read_timeout_ms` and\n"
                "`write_timeout_ms` together; each must fit 32 bits.\n",
                device_responses()),
      span_options({"payload"}), connect_device<D2xxConfiguration>));
  out.push_back(make_route<Query<D3xxConfiguration>>(
      http::verb::put, "/connection/d3xx",
      operation("connect_d3xx", "Connect to a board through D3XX (FT60x).",
                "This method can also be used to configure an open connection, as long\n"
                "as the \"serial_number\" field is not provided.\n\n"
                "Connecting disconnects any open connection first, then tries to open\n"
                "the device for up to 800 ms.\n\n"
                "Timeouts are given as the two parameters `read_timeout_ms` and\n"
                "`write_timeout_ms` together; each must fit 32 bits.\n",
                device_responses()),
      span_options({"payload"}), connect_device<D3xxConfiguration>));
  out.push_back(make_route<>(http::verb::put, "/connection/disconnect",
                             operation("disconnect", "Disconnect any open connection.", {},
                                       {{"200", "Successfully disconnected"},
                                        openapi::timeout_response(),
                                        {"500", "Server failed to disconnect"}}),
                             span_options(), disconnect));
  out.push_back(make_route<>(
      http::verb::put, "/connection/clear",
      operation("clear_buffers", "Clear input and output buffers for the current connection.", {},
                {{"200", "Successfully cleared buffers"},
                 openapi::timeout_response(),
                 {"409", "There is no connection"},
                 {"412", "No data format was set yet (PUT /server/data-format)"},
                 {"500", "Server failed to clear buffers"},
                 {"503", "The board link is lost and is being reopened"}}),
      span_options(), clear_buffers));
  out.push_back(
      make_route<>(http::verb::get, "/connection/info",
                   operation("connection_info", "Get information about the current connection.", {},
                             {{"200", "Successfully fetched connection details",
                               openapi::schema_ref("ConnectionInfoResponse")},
                              openapi::timeout_response(),
                              {"500", "Server failed to fetch connection details"}}),
                   span_options(), connection_info));
  out.push_back(make_route<>(
      http::verb::get, "/connection/list",
      operation("list_connections", "List all devices connected to the system.",
                "Includes the currently device, if connected.",
                {{"200", "Successfully listed devices", openapi::schema_ref("DeviceList")},
                 openapi::timeout_response(),
                 {"500", "Server failed to list devices"}}),
      span_options(), list_connections));
  return out;
}

// ---- component schemas ----

// A reference that may be null (a $ref cannot carry siblings in OpenAPI 3.0).
json::object nullable_ref(std::string_view name, std::string_view description) {
  json::object schema{{"allOf", json::array{openapi::schema_ref(name)}}, {"nullable", true}};
  // An empty text leaves the key out, as for `connection_info`, instead of publishing an empty
  // description.
  if (!description.empty()) schema["description"] = description;
  return schema;
}

json::object u8_schema() {
  auto schema = openapi::unsigned_schema("int32");
  schema["maximum"] = 255;
  return schema;
}

// The components of the query models, which the device connect endpoints read.
void add_parameter_schemas(json::object& schemas) {
  using openapi::string_schema;
  using openapi::unsigned_schema;

  const std::string_view rts_cts_text =
      "Whether RTS/CTS flow control is enabled. If provided, this will enable/disable\n"
      "RTS/CTS flow control.\n\n"
      "An 8-bit integer rather than a boolean, as query parameters have no boolean type:\n"
      "1 enables flow control and every other value disables it.";
  const std::string_view timeouts_text =
      "Timeout for I/O operations. If provided, this will adjust the timeout.";
  schemas["D2xxTimeouts"] = openapi::object_schema(
      "Schema/parameter model for timeouts for a D2XX connection.",
      json::object{
          {"read_timeout_ms",
           openapi::described(unsigned_schema("int64"), "The read timeout in milliseconds.")},
          {"write_timeout_ms",
           openapi::described(unsigned_schema("int64"), "The write timeout in milliseconds.")},
      },
      json::array{"read_timeout_ms", "write_timeout_ms"});
  schemas["D2xxConfiguration"] = openapi::object_schema(
      "Parameter model for configuring D2XX connections.",
      json::object{
          {"serial_number",
           openapi::nullable(openapi::described(string_schema(),
                                                "The serial number. If specified, this will close "
                                                "and reopen the connection."))},
          {"baud_rate",
           openapi::nullable(openapi::described(unsigned_schema("int32"),
                                                "The baud rate. If provided, this will adjust the "
                                                "baud rate."))},
          {"rts_cts", openapi::nullable(openapi::described(u8_schema(), rts_cts_text))},
          {"timeouts", nullable_ref("D2xxTimeouts", timeouts_text)},
      },
      json::array{});
  schemas["D3xxConfiguration"] = openapi::object_schema(
      "Parameter model for configuring D3XX connections.",
      json::object{
          {"serial_number",
           openapi::nullable(openapi::described(string_schema(),
                                                "The serial number. If specified, this will close "
                                                "and reopen the connection."))},
          {"timeouts", nullable_ref("D2xxTimeouts", timeouts_text)},
      },
      json::array{});
}

}  // namespace

EndpointGroup connection_endpoints() {
  EndpointGroup group;
  group.routes = routes();
  add_parameter_schemas(group.schemas);
  group.add_replies<ConnectionInfoResponse, DeviceList>();
  return group;
}

}  // namespace tarn
