// The per-worker request wrappers: a request that got no result is reported with the
// worker's fixed message (on standard error and as an ERROR log line) and comes back as its
// RequestFailure, which HTTP handlers answer with the Timeout error.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "workers/request.h"

namespace tarn {

void report_failed_request(std::string_view target, std::string_view message);

template <class C, class R>
boost::asio::awaitable<Requested<R>> request_or_report(const WorkerResponseHandler<C, R>& handler,
                                                       C command, std::string_view target,
                                                       std::string_view message) {
  auto result = co_await handler.request(std::move(command));
  if (!result) report_failed_request(target, message);
  co_return result;
}

}  // namespace tarn
