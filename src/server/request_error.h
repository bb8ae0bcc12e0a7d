// The failures an HTTP API handler can report, and how each is answered.
//
// Every kind has a fixed number (its `error_id`, equal to its position), an HTTP status
// and a message that is also its text form in logs. The answer to a kind is the status
// with the compact JSON body {"error_id":<n>,"message":"<text>","detail":"<why>"}: clients
// match on the first two, which never vary for a kind, and show `detail`, the reason this
// request was refused (the message again when there is nothing more to say).
// Thread safety: pure functions over immutable tables; callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <boost/beast/http/status.hpp>

#include "server/http_message.h"

namespace tarn {

enum class RequestError : std::uint8_t {
  Unknown,
  InvalidArguments,
  InvalidConnectionType,
  ConfigurationFailed,
  NotConnected,
  OpenFailed,
  DisconnectFailed,
  AlreadyExists,
  InvalidAcquisitionName,
  NoSuchAcquisition,
  EventIndexOutOfBounds,
  EventReadFailed,
  WorkersNotStarted,
  Timeout,
  AcquisitionIsOutput,
  NoOutputAcquisition,
  NoEvents,
  NoParserForModel,
  EventParseFailed,
  PedestalsMismatch,
  LinkLost,
};

inline constexpr std::size_t kRequestErrorCount = 21;

std::string_view message(RequestError kind);
boost::beast::http::status status(RequestError kind);
inline unsigned error_id(RequestError kind) { return static_cast<unsigned>(kind); }

// The ErrorResponse body of `kind`, e.g.
// {"error_id":4,"message":"there is no connection","detail":"there is no connection"}.
// An empty `detail` stands for the message.
std::string error_body(RequestError kind, std::string_view detail);
inline std::string error_body(RequestError kind) { return error_body(kind, {}); }

// Status, body and Content-Type "application/json"; no other header is set.
HttpResponse to_response(RequestError kind, std::string_view detail);
inline HttpResponse to_response(RequestError kind) { return to_response(kind, {}); }

}  // namespace tarn

template <>
struct fmt::formatter<tarn::RequestError> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(tarn::RequestError kind, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(tarn::message(kind), ctx);
  }
};
