#include "workers/connection_worker.h"

#include <fmt/ranges.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "logging/log.h"
#include "runtime/task.h"
#include "workers/connection_reader.h"
#include "workers/report_failure.h"

namespace tarn {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "tarnserve::workers::connection";
// How long a D3XX connect keeps trying to open the device.
constexpr std::chrono::milliseconds kD3xxOpenLimit{800};

std::string endpoint_text(const asio::ip::udp::endpoint& endpoint) {
  // The usual text form: a.b.c.d:port, [v6]:port.
  const auto& address = endpoint.address();
  return address.is_v6() ? fmt::format("[{}]:{}", address.to_string(), endpoint.port())
                         : fmt::format("{}:{}", address.to_string(), endpoint.port());
}

// The error's debug form, e.g. Os { code: 98, kind: AddrInUse, message: "Address in use" }.
std::string os_error_debug(const boost::system::error_code& ec) {
  return fmt::format("Os {{ code: {}, message: {:?} }}", ec.value(), ec.message());
}

// The loop's private state: the open link, its reader and the reader's keep-alive.
class Controller {
 public:
  Controller(asio::any_io_executor executor, const BytesSender& from_board_tx,
             const ConnectionSettings& settings, std::shared_ptr<PipelineStats> stats,
             ResponseSender<ConnectionReply> responses, const log::Span& span)
      : executor_(std::move(executor)),
        from_board_tx_(from_board_tx),
        settings_(settings),
        stats_(std::move(stats)),
        responses_(std::move(responses)),
        span_(span) {}

  // The command loop's hooks: the id of the command being served, and whether its answer
  // comes from a task of the controller's own.
  void begin(std::uint64_t id) {
    current_id_ = id;
    answers_later_ = false;
  }
  bool answers_later() const { return answers_later_; }

  // One overload per command; the command loop only compiles with all of them.
  asio::awaitable<ConnectionReply> serve(ConnectUdp& command) {
    auto reply = co_await connect_udp(command);
    co_return reply;
  }
  asio::awaitable<ConnectionReply> serve(ConnectSerial& command) {
    // The new port is opened first: a port that cannot be opened leaves the current link.
    std::string why;
    auto opened = SerialConnection::open(executor_, command.port, command.baud_rate, &why);
    auto reply = co_await replace_with(std::move(opened), "serial", std::move(why));
    co_return reply;
  }
  asio::awaitable<ConnectionReply> serve(ConnectD2xx& command) {
    // Blocks this runtime thread for the device's open and setting calls, as every other
    // D2XX setting call does.
    std::string why;
    auto opened = D2xxConnection::open(command.serial_number, command.baud_rate, &why);
    auto reply = co_await replace_with(std::move(opened), "D2XX", std::move(why));
    co_return reply;
  }
  asio::awaitable<ConnectionReply> serve(ConnectD3xx& command) {
    // A D3XX connect drops the current link before it tries to open the device.
    if (connection_) {
      TARN_DEBUG(kTarget, &span_, "Dropping existing connection in order to connect D3XX");
      co_await drop();
    }
    auto opened = co_await D3xxConnection::open_with_timeout(command.serial_number, kD3xxOpenLimit);
    if (!opened) {
      co_return tl::unexpected(
          ConnectionRefusal(ConnectionWorkerError::ConnectionFailed,
                            fmt::format("{}: {}", command.serial_number,
                                        opened.error() == ConnectionError::ConnectionFailed
                                            ? "the device could not be opened"
                                            : message(opened.error()))));
    }
    connection_.emplace(Connection::Link(std::move(*opened)));
    start_reader();
    co_return std::nullopt;
  }
  asio::awaitable<ConnectionReply> serve(GetConnection&) { co_return connection_; }
  asio::awaitable<ConnectionReply> serve(Disconnect&) {
    co_await drop();
    co_return std::nullopt;
  }
  asio::awaitable<ConnectionReply> serve(SendCommand& command) {
    auto reply = co_await send_command(command.bytes);
    co_return reply;
  }
  // The reader goes now, and is waited for: a device reader's thread lets go of the
  // device within one read time limit, before the worker set may go away.
  asio::awaitable<ConnectionReply> serve(ConnectionStop&) {
    co_await drop();
    co_return std::nullopt;
  }

  // Drops the keep-alive, cancels the reader and waits until it has let go of the link,
  // so that the link's resources (the bound address) are free when this returns.
  asio::awaitable<void> drop() {
    keep_alive_.reset();
    Task reader = std::move(reader_);
    reader_ = Task{};
    reader.abort();
    co_await reader.wait();
    if (connection_) {
      // What the old socket still queues belongs to the old stream, ahead of the next link's.
      if (const auto drained = drain_udp_link(*connection_, BoardFeed(from_board_tx_, stats_));
          drained > 0) {
        TARN_DEBUG(kTarget, &span_,
                   fmt::format("Forwarded {} datagrams left on the old link", drained));
      }
    }
    // A serial send still waiting for the port holds a copy of the link: closing the port
    // ends that send at once, so the port is free when this returns.
    if (connection_) {
      if (const auto* serial = connection_->as<SerialConnection>()) serial->release_port();
    }
    connection_.reset();
    stats_->set_link(nullptr);
  }

  // End of the loop: nothing may be awaited any more, so the reader is only told to go.
  void release() {
    keep_alive_.reset();
    reader_.abort();
    connection_.reset();
    stats_->set_link(nullptr);
  }

 private:
  asio::awaitable<ConnectionReply> connect_udp(const ConnectUdp& command) {
    auto bound =
        UdpBoundSocket::bind(executor_, command.receiver, settings_.udp_receive_buffer_bytes);
    if (!bound) {
      TARN_ERROR(kTarget, &span_,
                 fmt::format("Failed to connect UDP due to: {}", os_error_debug(bound.error())));
      co_return tl::unexpected(
          ConnectionRefusal(ConnectionWorkerError::ConnectionFailed,
                            fmt::format("receiver {}: {}", endpoint_text(command.receiver),
                                        bound.error().message())));
    }
    TARN_DEBUG(kTarget, &span_, "Dropping existing connection in order to connect UDP");
    co_await drop();
    auto connected = std::move(*bound).connect(command.board, stats_->kernel_drops);
    if (!connected) {
      TARN_ERROR(
          kTarget, &span_,
          fmt::format("Failed to connect UDP due to: {}", os_error_debug(connected.error())));
      co_return tl::unexpected(ConnectionRefusal(
          ConnectionWorkerError::ConnectionFailed,
          fmt::format("board {}: {}", endpoint_text(command.board), connected.error().message())));
    }
    connection_.emplace(Connection::Link(std::move(*connected)));
    start_reader();
    TARN_DEBUG(kTarget, &span_,
               fmt::format("Connected to board: {} via UDP", endpoint_text(command.board)));
    co_return std::nullopt;
  }

  // Replaces the current link with the one just opened (serial, D2XX); a failed open
  // leaves the current link as it was.
  template <class Link>
  asio::awaitable<ConnectionReply> replace_with(tl::expected<Link, ConnectionError> opened,
                                                std::string_view kind, std::string why) {
    if (!opened) {
      co_return tl::unexpected(
          ConnectionRefusal(ConnectionWorkerError::ConnectionFailed, std::move(why)));
    }
    TARN_DEBUG(kTarget, &span_,
               fmt::format("Dropping existing connection in order to connect {}", kind));
    co_await drop();
    connection_.emplace(Connection::Link(std::move(*opened)));
    start_reader();
    co_return std::nullopt;
  }

  asio::awaitable<ConnectionReply> send_command(const Bytes& bytes) {
    TARN_DEBUG(kTarget, &span_, fmt::format("Sending command: [{}]", fmt::join(bytes, ", ")));
    if (!connection_) co_return tl::unexpected(ConnectionWorkerError::NoConnection);
    // A copy: the send may wait, and the copy keeps the link open meanwhile.
    Connection link = *connection_;
    if (link.as<SerialConnection>() != nullptr) {
      // A serial send waits while the port takes nothing (up to its write limit): it runs as
      // a task of its own and answers from there, so the worker serves other commands (a
      // disconnect, say) meanwhile.
      answers_later_ = true;
      asio::co_spawn(executor_, send_and_answer(std::move(link), bytes, responses_, current_id_),
                     asio::detached);
      co_return std::nullopt;
    }
    auto sent = co_await link.send(bytes);
    co_return send_reply(link, sent);
  }

  static ConnectionReply send_reply(const Connection& link,
                                    const tl::expected<std::size_t, ConnectionError>& sent) {
    if (sent) return std::nullopt;
    return tl::unexpected(sent.error() == ConnectionError::Disconnected && link.is_device()
                              ? ConnectionWorkerError::LinkLost
                              : ConnectionWorkerError::SendFailed);
  }

  static asio::awaitable<void> send_and_answer(Connection link, Bytes bytes,
                                               ResponseSender<ConnectionReply> responses,
                                               std::uint64_t id) {
    auto sent = co_await link.send(bytes);
    responses.send(WorkerResponse<ConnectionReply>{send_reply(link, sent), id});
  }

  // Every link starts a new stream: the empty chunk sent ahead of its first byte tells the
  // packager that what it holds of the old link's stream must not join the new one's (the
  // old reader has let go by now, so all its chunks are ahead of the mark). A chunk that
  // costs nothing always fits the data channel.
  void start_reader() {
    (void)from_board_tx_.try_send(Bytes{});
    stats_->set_link(connection_->health());
    auto [tx, rx] = make_channel<KeepAlive>();
    keep_alive_.emplace(std::move(tx));
    reader_ = Task::spawn(
        executor_, run_reader_impl(*connection_, BoardFeed(from_board_tx_, stats_), std::move(rx)));
  }

  asio::any_io_executor executor_;
  const BytesSender& from_board_tx_;
  const ConnectionSettings& settings_;
  std::shared_ptr<PipelineStats> stats_;
  ResponseSender<ConnectionReply> responses_;
  const log::Span& span_;
  std::uint64_t current_id_ = 0;
  bool answers_later_ = false;
  std::optional<Connection> connection_;
  Task reader_;
  std::optional<KeepAliveSender> keep_alive_;
};

}  // namespace

ConnectionWorker::ConnectionWorker(BytesSender from_board_tx, ConnectionSettings settings,
                                   std::shared_ptr<PipelineStats> stats)
    : channels_(WorkerChannels<ConnectionCommand, ConnectionReply>::create()),
      from_board_tx_(std::move(from_board_tx)),
      settings_(settings),
      stats_(stats ? std::move(stats) : std::make_shared<PipelineStats>()) {}

asio::awaitable<void> ConnectionWorker::start() {
  log::Span span(log::Level::Info, kTarget, "run_connection_task_controller");
  auto executor = co_await asio::this_coro::executor;
  Controller controller(executor, from_board_tx_, settings_, stats_, channels_.response_tx, span);
  co_await serve_commands<ConnectionStop>(channels_, controller, kTarget);
  controller.release();
}

asio::awaitable<Requested<void>> ConnectionWorker::stop() const {
  ConnectionCommand command = ConnectionStop{};
  auto reply = co_await request(std::move(command));
  co_return reply.map([](const ConnectionReply&) {});
}

asio::awaitable<Requested<ConnectionReply>> ConnectionWorker::request(
    ConnectionCommand command) const {
  return request_or_report(channels_.response_handler, std::move(command), kTarget,
                           "connection worker request failed; the channels were dropped");
}

namespace {

// The reply of a command that carries nothing on success.
Requested<ConnectionStatus> status_of(const Requested<ConnectionReply>& reply) {
  return reply.map([](const ConnectionReply& r) { return r.map([](const auto&) {}); });
}

}  // namespace

asio::awaitable<Requested<ConnectionStatus>> ConnectionWorker::connect_udp(
    asio::ip::udp::endpoint board, asio::ip::udp::endpoint receiver) const {
  // Built before the co_await: g++ 12 destroys temporaries next to it twice.
  ConnectionCommand command = ConnectUdp{board, receiver};
  auto reply = co_await request(std::move(command));
  co_return status_of(reply);
}

asio::awaitable<Requested<ConnectionStatus>> ConnectionWorker::connect_serial(
    std::string port, std::uint32_t baud_rate) const {
  ConnectionCommand command = ConnectSerial{std::move(port), baud_rate};
  auto reply = co_await request(std::move(command));
  co_return status_of(reply);
}

asio::awaitable<Requested<ConnectionStatus>> ConnectionWorker::connect_d2xx(
    std::string serial_number, std::uint32_t baud_rate) const {
  ConnectionCommand command = ConnectD2xx{std::move(serial_number), baud_rate};
  auto reply = co_await request(std::move(command));
  co_return status_of(reply);
}

asio::awaitable<Requested<ConnectionStatus>> ConnectionWorker::connect_d3xx(
    std::string serial_number) const {
  ConnectionCommand command = ConnectD3xx{std::move(serial_number)};
  auto reply = co_await request(std::move(command));
  co_return status_of(reply);
}

asio::awaitable<Requested<ConnectionStatus>> ConnectionWorker::disconnect() const {
  ConnectionCommand command = Disconnect{};
  auto reply = co_await request(std::move(command));
  co_return status_of(reply);
}

asio::awaitable<Requested<ConnectionStatus>> ConnectionWorker::send_command(Bytes bytes) const {
  ConnectionCommand command = SendCommand{std::move(bytes)};
  auto reply = co_await request(std::move(command));
  co_return status_of(reply);
}

asio::awaitable<Requested<std::optional<Connection>>> ConnectionWorker::connection() const {
  ConnectionCommand command = GetConnection{};
  auto reply = co_await request(std::move(command));
  co_return std::move(reply).map(
      [](ConnectionReply&& r) { return r ? std::move(*r) : std::optional<Connection>(); });
}

}  // namespace tarn
