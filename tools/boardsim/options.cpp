#include "boardsim/options.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cmath>
#include <cstring>

namespace tarn::boardsim {

std::string_view message(OptionError kind) {
  switch (kind) {
    case OptionError::UnknownOption: return "unknown option";
    case OptionError::MissingValue: return "option needs a value";
    case OptionError::BadNumber: return "not a number";
    case OptionError::OutOfRange: return "value out of range";
    case OptionError::BadHex: return "not hexadecimal text with two digits per byte";
    case OptionError::BadAddress: return "not a numeric address with a port, such as 127.0.0.1:4660 or [::1]:4660";
  }
  return "invalid option";
}

std::string SocketAddress::text() const {
  char host[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(storage);
    inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a.sin6_port));
  }
  const auto& a = reinterpret_cast<const sockaddr_in&>(storage);
  inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(a.sin_port));
}

SocketAddress address_of(const sockaddr* address, socklen_t length) {
  SocketAddress result;
  result.length = std::min<socklen_t>(length, sizeof result.storage);
  std::memcpy(&result.storage, address, result.length);
  return result;
}

tl::expected<SocketAddress, OptionError> parse_socket_address(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == text.size()) {
    return tl::unexpected(OptionError::BadAddress);
  }
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc{} || end != port_text.data() + port_text.size() || port > 65535) {
    return tl::unexpected(OptionError::BadAddress);
  }
  SocketAddress result;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const std::string bare(host.substr(1, host.size() - 2));
    auto& a = reinterpret_cast<sockaddr_in6&>(result.storage);
    if (inet_pton(AF_INET6, bare.c_str(), &a.sin6_addr) != 1) return tl::unexpected(OptionError::BadAddress);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    result.length = sizeof a;
    return result;
  }
  const std::string bare(host);
  auto& a = reinterpret_cast<sockaddr_in&>(result.storage);
  if (inet_pton(AF_INET, bare.c_str(), &a.sin_addr) != 1) return tl::unexpected(OptionError::BadAddress);
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  result.length = sizeof a;
  return result;
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

tl::expected<std::vector<std::uint8_t>, OptionError> parse_hex(std::string_view text) {
  if (text.size() % 2 != 0) return tl::unexpected(OptionError::BadHex);
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_digit(text[i]);
    const int low = hex_digit(text[i + 1]);
    if (high < 0 || low < 0) return tl::unexpected(OptionError::BadHex);
    bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return bytes;
}

template <typename T>
tl::expected<T, OptionError> parse_number(std::string_view text, T low, T high) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) return tl::unexpected(OptionError::OutOfRange);
  if (ec != std::errc{} || end != text.data() + text.size()) return tl::unexpected(OptionError::BadNumber);
  if constexpr (std::is_floating_point_v<T>) {
    if (!std::isfinite(value)) return tl::unexpected(OptionError::BadNumber);
  }
  if (value < low || value > high) return tl::unexpected(OptionError::OutOfRange);
  return value;
}

}  // namespace

tl::expected<Options, OptionFailure> parse_options(std::span<const std::string_view> args) {
  Options options;
  options.board = *parse_socket_address("127.0.0.1:0");
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    auto fail = [&](OptionError kind) { return tl::unexpected(OptionFailure{kind, std::string(arg)}); };

    if (arg == "--help" || arg == "-h") { options.help = true; continue; }
    if (arg == "--start") { options.stream_at_start = true; continue; }
    if (arg == "--exit-when-done") { options.exit_when_done = true; continue; }
    if (arg == "--verbose" || arg == "-v") { options.verbose = true; continue; }

    const bool takes_value = arg == "--board" || arg == "--receiver" || arg == "--event-stop" ||
                             arg == "--answer-stop" || arg == "--channels" || arg == "--windows" ||
                             arg == "--samples" || arg == "--rate" || arg == "--events" ||
                             arg == "--duration" || arg == "--lifetime";
    if (!takes_value) return fail(OptionError::UnknownOption);
    if (i + 1 == args.size()) return fail(OptionError::MissingValue);
    const std::string_view value = args[++i];
    auto fail_value = [&](OptionError kind) {
      return tl::unexpected(OptionFailure{kind, std::string(arg) + " " + std::string(value)});
    };

    if (arg == "--board" || arg == "--receiver") {
      auto address = parse_socket_address(value);
      if (!address) return fail_value(address.error());
      (arg == "--board" ? options.board : options.receiver.emplace()) = *address;
    } else if (arg == "--event-stop" || arg == "--answer-stop") {
      auto bytes = parse_hex(value);
      if (!bytes) return fail_value(bytes.error());
      (arg == "--event-stop" ? options.event_stop_word : options.answer_stop_word) = std::move(*bytes);
    } else if (arg == "--channels" || arg == "--windows" || arg == "--samples") {
      // The window header has two bits for the channel and eight for the window label.
      const unsigned high = arg == "--channels" ? 4u : arg == "--windows" ? 256u : 4096u;
      auto number = parse_number<unsigned>(value, 1, high);
      if (!number) return fail_value(number.error());
      (arg == "--channels" ? options.channels : arg == "--windows" ? options.windows : options.samples) = *number;
    } else if (arg == "--events") {
      auto number = parse_number<std::uint64_t>(value, 0, UINT64_MAX);
      if (!number) return fail_value(number.error());
      options.events_per_run = *number;
    } else {
      auto number = parse_number<double>(value, 0.0, arg == "--rate" ? 100000.0 : 1e9);
      if (!number) return fail_value(number.error());
      (arg == "--rate" ? options.rate_mb_per_s : arg == "--duration" ? options.run_seconds : options.lifetime_seconds) = *number;
    }
  }
  return options;
}

std::string_view help_text() {
  return R"(tarn-boardsim: plays a waveform-digitizer board over UDP on this machine.

Usage: tarn-boardsim [options]

Options:
  --board ADDR:PORT     address the board receives commands on and sends from
                        [127.0.0.1:0, a free port; the chosen one is printed]
  --receiver ADDR:PORT  where answers and events go [the source of the latest command]
  --event-stop HEX      stop word that ends each event [face]
  --answer-stop HEX     stop word that ends each answer [cafe]
  --channels N          channels per event, 1-4 [4]
  --windows N           windows per channel per event, also the ring size, 1-256 [8]
  --samples N           samples per window, 1-4096 [64]
  --rate MB/S           event data rate in 10^6 bytes per second, headers excluded;
                        0 sends as fast as the socket takes it [1]
  --events N            stop streaming after N events per run; 0: no limit [0]
  --duration S          stop streaming after S seconds per run; 0: no limit [0]
  --start               stream from the start (without --receiver: once a command
                        has shown where to send)
  --exit-when-done      exit once a run ends by --events or --duration
  --lifetime S          exit after S seconds; 0: run until SIGINT or SIGTERM [0]
  -v, --verbose         log every command on standard error
  -h, --help            show this text

Addresses are numeric: 127.0.0.1:4660 or [::1]:4660. Point the server at it with
  PUT /connection/udp?board=<the printed address>&receiver=127.0.0.1:0
  PUT /server/data-format?model=falkenv3&events=face&answers=cafe

Commands (one per datagram, as PUT and GET /board/raw send them):
  AD rr ii ii   read register rr; the answer is AD rr vv vv ii ii + answer stop word,
                with the register value vv vv and the command id ii ii copied over
  AE rr vv vv   write the value vv vv into register rr; no answer
  anything else is ignored
Registers hold 16 bits; register r starts as r r (0x0101 * r). Special registers:
  00  run: writing 1 starts streaming (AE 00 00 01), any other value stops it
      (AE 00 00 00) at the end of the event being sent; reads 1 while streaming
  01  events sent since start, bits 31-16 (read only)
  02  events sent since start, bits 15-0 (read only)

Stream:
  Every datagram is a 16-byte header and at most 1484 bytes of payload (1500 in all).
  Header: bytes 0-3 datagram counter (big-endian, from 0, every datagram counts),
  bytes 4-5 payload length, byte 6 content (0 event data, 1 answer), bytes 7-15 zero.
  An event is split over as many datagrams as it needs; answers go in datagrams of their
  own, between events, so they never land inside an event.
  Events are falkenv3 events of 16-bit big-endian words: 3 header words carrying the event
  sequence number (from 0, never reset) 12 bits each, most significant first, shifted left
  by 1; then for each window w and each channel c a window header (c << 9 | label << 1),
  label = (sequence + w) mod windows, followed by the samples, each
  ((sequence + 31c + 7w + s) mod 4096) << 1 for sample s; then the event stop word.
  With a 2-byte event stop word an event is a valid falkenv3 event of the given channels,
  windows and samples. Generated words never exceed 0x1FFE, so stop words whose first two
  bytes are above 0x1F never occur inside an event.

On exit (after SIGINT, SIGTERM, --lifetime or --exit-when-done) it prints a summary:
  events, datagrams, bytes, reads, writes, ignored and send_errors, one "name: value"
  a line.
)";
}

}  // namespace tarn::boardsim
