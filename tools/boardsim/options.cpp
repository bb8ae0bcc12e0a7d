/*
 * Turns the command line into a checked Options value and builds the simulator's help text.
 * parse_options walks the arguments once and hands each value to a small parser for numbers,
 * hexadecimal text or socket addresses. Once the model, shape and stop words are settled, it tests
 * them together, so the order of options on the command line does not affect those tests. Failures
 * travel as an OptionError kind, which message puts into words, paired with the argument at fault.
 * The model table supplies the limits and event sizes for the checks as well as the model list in
 * the help, so both follow the same data.
 */
#include "boardsim/options.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>

namespace tarn::boardsim {

// The switch has a case for each OptionError and no default, so compilers that warn about
// unhandled enumerators will point here when a new kind is added.
std::string_view message(OptionError kind) {
  switch (kind) {
    case OptionError::UnknownOption: return "unknown option";
    case OptionError::MissingValue: return "option needs a value";
    case OptionError::BadNumber: return "not a number";
    case OptionError::OutOfRange: return "value out of range";
    case OptionError::BadHex: return "not hexadecimal text with two digits per byte";
    case OptionError::BadAddress:
      return "not a numeric address with a port, such as 127.0.0.1:4660 or [::1]:4660";
    case OptionError::UnknownModel: return "unknown board model (see --help for the list)";
    case OptionError::TooShort:
      return "events of this shape are shorter than the 17 bytes a server needs to end one at its "
             "stop word";
  }
  // Reached only when kind holds a value that is none of the enumerators; it keeps the function
  // from running off its end.
  return "invalid option";
}

// Writes the form that parse_socket_address reads, with brackets around an IPv6 host so its own
// colons stay apart from the one before the port. The IPv6 scope id is not part of the text.
std::string SocketAddress::text() const {
  char host[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(storage);
    inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a.sin6_port));
  }
  // A family other than AF_INET6 is read as IPv4, so a default-constructed, all-zero address
  // prints as the zero host with port 0.
  const auto& a = reinterpret_cast<const sockaddr_in&>(storage);
  inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(a.sin_port));
}

// The caller must supply at least length readable bytes, up to the size of sockaddr_storage.
// Socket calls can report a length larger than the buffer they filled, so the copy is capped at
// the storage size; bytes beyond the copy stay zero.
SocketAddress address_of(const sockaddr* address, socklen_t length) {
  SocketAddress result;
  result.length = std::min<socklen_t>(length, sizeof result.storage);
  std::memcpy(&result.storage, address, result.length);
  return result;
}

tl::expected<SocketAddress, OptionError> parse_socket_address(std::string_view text) {
  // The last colon separates the port, so the colons inside an IPv6 host stay with the host. An
  // IPv6 host without brackets is refused, because it then goes to the IPv4 parser below.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == text.size()) {
    return tl::unexpected(OptionError::BadAddress);
  }
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  unsigned port = 0;
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The end check refuses trailing characters, as in 4660x. The upper bound matters because the
  // port is later narrowed to 16 bits, where 65536 would turn into 0. Port 0 itself is accepted
  // and the default board address relies on it.
  if (ec != std::errc{} || end != port_text.data() + port_text.size() || port > 65535) {
    return tl::unexpected(OptionError::BadAddress);
  }
  // The storage starts zeroed, so the fields not set below, such as the IPv6 flow information and
  // scope id, are 0.
  SocketAddress result;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const std::string bare(host.substr(1, host.size() - 2));
    auto& a = reinterpret_cast<sockaddr_in6&>(result.storage);
    if (inet_pton(AF_INET6, bare.c_str(), &a.sin6_addr) != 1)
      return tl::unexpected(OptionError::BadAddress);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    result.length = sizeof a;
    return result;
  }
  const std::string bare(host);
  auto& a = reinterpret_cast<sockaddr_in&>(result.storage);
  if (inet_pton(AF_INET, bare.c_str(), &a.sin_addr) != 1)
    return tl::unexpected(OptionError::BadAddress);
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  result.length = sizeof a;
  return result;
}

namespace {

// Returns 0 to 15, or -1 for anything that is not a hexadecimal digit, which is why callers keep
// the result signed.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Takes bare digit pairs in either case: fa becomes 15 * 16 + 10 = 250. A 0x prefix fails on the
// x. Empty text yields an empty vector, not an error.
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

// Both bounds are inclusive. The whole text must be the number: from_chars skips no leading blanks
// and takes no plus sign, so those give BadNumber, as does empty text. A minus sign gives
// BadNumber for unsigned types, while for double it parses and then fails the range test.
template <typename T>
tl::expected<T, OptionError> parse_number(std::string_view text, T low, T high) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits that do not fit T are reported as a range problem, not as malformed text, so this test
  // has to come before the general one.
  if (ec == std::errc::result_out_of_range) return tl::unexpected(OptionError::OutOfRange);
  if (ec != std::errc{} || end != text.data() + text.size())
    return tl::unexpected(OptionError::BadNumber);
  if constexpr (std::is_floating_point_v<T>) {
    // from_chars also accepts inf and nan for floating types. A nan would slip through the range
    // test below, since both of its comparisons are false.
    if (!std::isfinite(value)) return tl::unexpected(OptionError::BadNumber);
  }
  if (value < low || value > high) return tl::unexpected(OptionError::OutOfRange);
  return value;
}

// The shape option that is outside the model's limits, as "--channels 5 (falkenv3: 1 to 4)".
std::optional<std::string> shape_out_of_range(const Options& options) {
  const ShapeLimits& limits = options.model->format->limits;
  // The first failing option is the one reported. Defaults are checked too, so the message can
  // name an option the user never typed: with channels limited to 6 to 96 in steps of 6, the
  // default of 4 is refused. A value of 20 fails there as well, because (20 - 6) % 6 is 2. Each
  // range is a reference into the model's format, not a copy.
  const struct {
    std::string_view option;
    unsigned value;
    const ShapeRange& range;
  } checks[] = {{"--channels", options.channels, limits.channels},
                {"--windows", options.windows, limits.windows},
                {"--samples", options.samples, limits.samples}};
  for (const auto& check : checks) {
    if (check.range.allows(check.value)) continue;
    std::string text = std::string(check.option) + " " + std::to_string(check.value) + " (" +
                       std::string(options.model->name) + ": " + std::to_string(check.range.low) +
                       " to " + std::to_string(check.range.high);
    if (check.range.step > 1) text += " in steps of " + std::to_string(check.range.step);
    return text + ")";
  }
  return std::nullopt;
}

// The cutting rule ends an event at its stop word only where a package ending with the answer
// stop word would be at least 17 bytes long.
bool long_enough(const Options& options) {
  const EventFormat& format = *options.model->format;
  const std::size_t e = options.event_stop_word.size();
  // Both branches give a length with the event stop word included: packet_body leaves it out, so
  // it is added here, while event_size already counts it.
  const std::size_t package =
      format.packet_body > 0 ? format.packet_body + e : format.event_size(shape_of(options), e);
  // This is package - e + answer size >= 17, rearranged so that no unsigned subtraction can wrap.
  // For the ivorel16 layout with one channel, one window and two-byte stop words, 4 samples give 1
  // + 2 * 6 + 2 = 15 bytes and 15 + 2 < 19, refused; 5 samples give 17 bytes and 17 + 2 = 19,
  // accepted.
  return package + options.answer_stop_word.size() >= min_event_length + e;
}

}  // namespace

EventShape shape_of(const Options& options) {
  return {options.channels, options.windows, options.samples};
}

// Expects the arguments without the program name, since args[0] is already treated as an option.
// The first error ends the parse. When an option is repeated, the last value wins.
tl::expected<Options, OptionFailure> parse_options(std::span<const std::string_view> args) {
  Options options;
  // Dereferenced without a test because the literal is known to parse. Port 0 leaves the choice of
  // a free port to the system.
  options.board = *parse_socket_address("127.0.0.1:0");
  // Records whether the user chose the stop word. The value in options cannot tell, because it
  // starts out as a usable default.
  bool event_stop_given = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    auto fail = [&](OptionError kind) {
      return tl::unexpected(OptionFailure{kind, std::string(arg)});
    };

    if (arg == "--help" || arg == "-h") {
      options.help = true;
      continue;
    }
    if (arg == "--start") {
      options.stream_at_start = true;
      continue;
    }
    if (arg == "--serial") {
      options.serial = true;
      continue;
    }
    if (arg == "--exit-when-done") {
      options.exit_when_done = true;
      continue;
    }
    if (arg == "--verbose" || arg == "-v") {
      options.verbose = true;
      continue;
    }

    // A new option with a value must be listed here and also get its own branch below; otherwise
    // it is refused as unknown or lands in the final else.
    const bool takes_value = arg == "--board" || arg == "--receiver" || arg == "--event-stop" ||
                             arg == "--answer-stop" || arg == "--channels" || arg == "--windows" ||
                             arg == "--samples" || arg == "--rate" || arg == "--events" ||
                             arg == "--duration" || arg == "--lifetime" || arg == "--model";
    if (!takes_value) return fail(OptionError::UnknownOption);
    if (i + 1 == args.size()) return fail(OptionError::MissingValue);
    // The next argument is taken as the value whatever it looks like: --board --serial tries to
    // read --serial as an address and fails there. The increment keeps the loop from seeing the
    // value again as an option.
    const std::string_view value = args[++i];
    auto fail_value = [&](OptionError kind) {
      return tl::unexpected(OptionFailure{kind, std::string(arg) + " " + std::string(value)});
    };

    if (arg == "--model") {
      options.model = find_simulated_model(value);
      if (options.model == nullptr) return fail_value(OptionError::UnknownModel);
    } else if (arg == "--board" || arg == "--receiver") {
      // The address is parsed before anything is stored. Only the chosen side of the conditional
      // below is evaluated, so receiver is created for --receiver alone and stays empty otherwise,
      // which means answering the source of the latest command.
      auto address = parse_socket_address(value);
      if (!address) return fail_value(address.error());
      (arg == "--board" ? options.board : options.receiver.emplace()) = *address;
    } else if (arg == "--event-stop" || arg == "--answer-stop") {
      auto bytes = parse_hex(value);
      if (!bytes) return fail_value(bytes.error());
      (arg == "--event-stop" ? options.event_stop_word : options.answer_stop_word) =
          std::move(*bytes);
      // Stays true once set, so a later --answer-stop does not clear it.
      event_stop_given = event_stop_given || arg == "--event-stop";
    } else if (arg == "--channels" || arg == "--windows" || arg == "--samples") {
      // The model's limits are checked once every option is known.
      auto number = parse_number<unsigned>(value, 1, 65535);
      // Only a coarse bound applies at this point: 70000 fails at once with the bare option and
      // value, while a number within 1 to 65535 can still fail after the loop with the model's own
      // range in the message.
      if (!number) return fail_value(number.error());
      (arg == "--channels"  ? options.channels
       : arg == "--windows" ? options.windows
                            : options.samples) = *number;
    } else if (arg == "--events") {
      // The full 64-bit range is allowed; 0 stands for no limit.
      auto number = parse_number<std::uint64_t>(value, 0, UINT64_MAX);
      if (!number) return fail_value(number.error());
      options.events_per_run = *number;
    } else {
      // Handles the three remaining options, --rate, --duration and --lifetime. The rate is capped
      // at 100000 (in 10^6 bytes per second), the two times at 1e9 seconds; 0 is valid for all
      // three and lifts the limit.
      auto number = parse_number<double>(value, 0.0, arg == "--rate" ? 100000.0 : 1e9);
      if (!number) return fail_value(number.error());
      (arg == "--rate"       ? options.rate_mb_per_s
       : arg == "--duration" ? options.run_seconds
                             : options.lifetime_seconds) = *number;
    }
  }
  // Help skips the checks below, so it can be shown even when the shape does not suit the model.
  // Errors found in the loop still win: --help followed by an unknown option fails. The options
  // returned here may not yet hold the model's stop word.
  if (options.help) return options;
  // Has to wait until the loop is done, since --model may come after other options, and has to
  // precede long_enough, which uses the word's size. The dereference relies on the model table
  // holding valid hexadecimal text.
  if (!event_stop_given) options.event_stop_word = *parse_hex(options.model->event_stop_word);
  if (auto out_of_range = shape_out_of_range(options)) {
    return tl::unexpected(OptionFailure{OptionError::OutOfRange, std::move(*out_of_range)});
  }
  // Comes after the range check so that event_size is called only with shapes the model allows.
  if (!long_enough(options)) {
    // The length results from the whole shape, so the failure lists the model and all three values
    // instead of a single argument.
    return tl::unexpected(
        OptionFailure{OptionError::TooShort, "--model " + std::string(options.model->name) +
                                                 " --channels " + std::to_string(options.channels) +
                                                 " --windows " + std::to_string(options.windows) +
                                                 " --samples " + std::to_string(options.samples)});
  }
  return options;
}

namespace {

// The defaults in square brackets are typed by hand and must be kept equal to the initializers in
// Options. The text ends with a line break after the models heading, so the entries added by
// help_text start on a fresh line.
constexpr std::string_view help_head =
    R"(tarn-boardsim: plays a waveform-digitizer board over UDP or a serial line on this machine.

Usage: tarn-boardsim [options]

Options:
  --model NAME          board model whose events are sent, from the list below [falkenv3]
  --board ADDR:PORT     address the board receives commands on and sends from
                        [127.0.0.1:0, a free port; the chosen one is printed]
  --receiver ADDR:PORT  where answers and events go [the source of the latest command]
  --serial              be a serial board instead: open a pseudo-terminal pair, print
                        "serial: <path>" (the port to open) in place of "listening: ...",
                        and ignore --board and --receiver
  --event-stop HEX      stop word that ends each event [the model's, below]
  --answer-stop HEX     stop word that ends each answer [cafe]
  --channels N          channels per event [4]
  --windows N           window ring size, and the windows each channel reads per event
                        (falkenv3s and belmorv3 read one fewer) [8]
  --samples N           samples per window [64]
                        (the limits of these three depend on the model, below)
  --rate MB/S           event data rate in 10^6 bytes per second, headers excluded;
                        0 sends as fast as the socket (or the line) takes it [1]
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
(with --serial: PUT /connection/serial?port=<the printed path>; the baud rate of a
pseudo-terminal does not slow it, --rate paces it)
  PUT /server/data-format?model=<model>&events=<its event stop word>&answers=cafe
and record into an acquisition whose params give the model, channels, windows and samples
(no other key: every format uses its reader's default keys).

Commands (UDP: one per datagram, as PUT and GET /board/raw send them; serial: back to back
in the byte stream, each 4 bytes long, and a byte that starts no command is skipped):
  AD rr ii ii   read register rr; the answer is AD rr vv vv ii ii + answer stop word,
                with the register value vv vv and the command id ii ii copied over
  AE rr vv vv   write the value vv vv into register rr; no answer
  anything else is ignored
Registers hold 16 bits; register r starts as r r (0x0101 * r). Special registers:
  00  run: writing 1 starts streaming (AE 00 00 01), any other value stops it
      (AE 00 00 00) at the end of the event being sent; reads 1 while streaming
  01  events sent since start, bits 31-16 (read only)
  02  events sent since start, bits 15-0 (read only)

Stream (serial: the same events and answers as plain bytes, without datagrams or headers;
answers still come only between events):
  Every datagram is a 16-byte header and at most 1484 bytes of payload (1500 in all).
  Header: bytes 0-3 datagram counter (big-endian, from 0, every datagram counts),
  bytes 4-5 payload length, byte 6 content (0 event data, 1 answer), bytes 7-15 zero.
  An event is split over as many datagrams as it needs; answers go in datagrams of their
  own, between events, so they never land inside an event.
  Events are numbered from 0 (never reset). Sample s of the w-th window read of channel c
  is (sequence + 31c + 7w + s) mod 4096, cut to the format's sample bits, except where the
  format carries the sequence number; window w is labelled (sequence + w) mod windows.
  With a 2-byte event stop word each event is a valid event of its model for the given
  shape. Events (gralionv1_evalr2: packets) are at least 17 bytes long, shapes giving
  shorter ones are refused, and end with the only event stop word they hold: every byte
  pair before it holds a byte below 0x20 (or, for corvix, is part of the word FFFF), so
  stop words of two bytes from 0x20 to 0xFE, such as face, cafe and fa5a, never occur
  inside them.

Models (event stop word; channels, windows, samples):
)";

// Begins with a line break because the model list already ends its last line; together they leave
// one blank line.
constexpr std::string_view help_tail = R"(
On exit (after SIGINT, SIGTERM, --lifetime or --exit-when-done) it prints a summary:
  events, datagrams, bytes, reads, writes, ignored and send_errors, one "name: value"
  a line (serial: datagrams counts the writes to the line).
)";

// Gives 1-256 for a plain range and 6-96 step 6 for a stepped one.
std::string range_text(const ShapeRange& range) {
  std::string text = std::to_string(range.low) + "-" + std::to_string(range.high);
  if (range.step > 1) text += " step " + std::to_string(range.step);
  return text;
}

// Wraps `text` into lines of at most `width` characters, each starting with `indent`.
std::string wrapped(std::string_view text, std::string_view indent, std::size_t width) {
  // The line buffer starts as the bare indent, so a length above the indent's means that it
  // already holds a word; the three size tests below rely on this.
  std::string out;
  std::string line(indent);
  while (!text.empty()) {
    const std::size_t space = text.find(' ');
    const std::string_view word = text.substr(0, space);
    // The npos case needs its own branch: npos + 1 wraps to 0, so substr would return the whole
    // text again and the loop would never end.
    text = space == std::string_view::npos ? std::string_view{} : text.substr(space + 1);
    // The width includes the indent, and the 1 is the joining space. At width 88 a line of 80
    // characters still takes a 7-letter word (80 + 1 + 7 = 88) but not one of 8. A word too long
    // for any line gets a line of its own, unbroken.
    if (line.size() > indent.size() && line.size() + 1 + word.size() > width) {
      out += line + "\n";
      line = indent;
    }
    if (line.size() > indent.size()) line += ' ';
    line += word;
  }
  // Writes the last, partly filled line. Empty text leaves only the indent, so the result is
  // empty.
  if (line.size() > indent.size()) out += line + "\n";
  return out;
}

}  // namespace

std::string help_text() {
  std::string text(help_head);
  const auto models = simulated_models();
  for (std::size_t i = 0; i < models.size(); ++i) {
    const EventFormat* format = models[i].format;
    // Formats are compared by pointer with the previous entry alone, so models that share a format
    // must stand next to each other in the table to be merged; if separated, the format would be
    // described twice.
    if (i > 0 && models[i - 1].format == format) continue;  // listed with the first of its format
    std::string names(models[i].name);
    for (std::size_t j = i + 1; j < models.size() && models[j].format == format; ++j) {
      names += ", " + std::string(models[j].name);
    }
    const ShapeLimits& limits = format->limits;
    // The stop word shown is that of the first model in the group, so neighbours sharing a format
    // need the same word for this line to hold for all of them.
    text += "  " + names + "\n      event stop word " + std::string(models[i].event_stop_word) +
            "; channels " + range_text(limits.channels) + ", windows " +
            range_text(limits.windows) + ", samples " + range_text(limits.samples) + "\n";
    text += wrapped(format->layout, "      ", 88);
  }
  text += help_tail;
  return text;
}

}  // namespace tarn::boardsim
