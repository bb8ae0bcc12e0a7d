// Worker request round trip: requesters send commands to a worker loop and wait for the
// response with their id. Prints requests/s with 8 concurrent requesters and the round-trip
// median, beside a baseline of a bare channel ping-pong (no id matching, no time limit).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "workers/request.h"

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Channels = tarn::WorkerChannels<int, int>;

namespace {

constexpr int kRequesters = 8;
constexpr int kPerRequester = 40000;

// The worker holds ch by reference, so the channels must outlive this coroutine. It answers
// commands one at a time and copies the command's id into the response, which lets the response
// handler find the waiting requester.
asio::awaitable<void> echo_worker(Channels& ch) {
  while (auto cmd = co_await ch.command_rx.receive()) ch.response_tx.send({cmd->inner, cmd->id});
}

// Each requester has one request in flight at a time, so the worker never has more than
// kRequesters, here 8, unanswered commands.
asio::awaitable<void> requester(Channels& ch, std::vector<double>& rtt_us) {
  for (int i = 0; i < kPerRequester; ++i) {
    auto t0 = Clock::now();
    auto r = co_await ch.response_handler.request(i);
    if (!r || *r != i) std::abort();
    // The clock is read before push_back runs, so growing the vector is not part of this sample,
    // though it does count in the total time behind the requests per second.
    rtt_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
}

struct Pipe {
  tarn::Sender<int> tx;
  tarn::Receiver<int> rx;
};

asio::awaitable<void> bare_echo(tarn::Receiver<int> in, tarn::Sender<int> out) {
  while (auto v = co_await in.receive()) out.send(*v);
}

asio::awaitable<void> bare_requester(tarn::Sender<int> out, tarn::Receiver<int> in,
                                     std::vector<double>& rtt_us) {
  for (int i = 0; i < kPerRequester; ++i) {
    auto t0 = Clock::now();
    out.send(i);
    auto v = co_await in.receive();
    if (!v) std::abort();
    rtt_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
}

// Pools the samples of all requesters and needs at least one. With 8 * 40000 = 320000 samples it
// returns the element at index 160000, the upper of the two middle ones; nth_element avoids a full
// sort.
double median(std::vector<std::vector<double>>& all) {
  std::vector<double> v;
  for (auto& a : all) v.insert(v.end(), a.begin(), a.end());
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  tarn::Runtime rt;
  {
    auto ch = Channels::create();
    auto worker = tarn::Task::spawn(rt.executor(), echo_worker(ch));
    // Sized before any task starts, so the references handed out below stay valid. Each requester
    // appends only to its own vector, which needs no lock, and the vectors are read after the
    // joins.
    std::vector<std::vector<double>> rtt(kRequesters);
    std::vector<tarn::Task> tasks;
    auto t0 = Clock::now();
    for (int r = 0; r < kRequesters; ++r)
      tasks.push_back(tarn::Task::spawn(rt.executor(), requester(ch, rtt[r])));
    for (auto& t : tasks) t.join();
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("worker_requests_per_s: %.0f req/s\n", kRequesters * kPerRequester / secs);
    std::printf("worker_request_rtt_median: %.1f us\n", median(rtt));
    // The worker still refers to ch, so it must be stopped and joined before this block ends and
    // destroys the channels.
    worker.abort();
    worker.join();
  }
  {
    // Baseline: one channel pair per requester, one echo loop each.
    std::vector<std::vector<double>> rtt(kRequesters);
    std::vector<tarn::Task> tasks, echoes;
    auto t0 = Clock::now();
    for (int r = 0; r < kRequesters; ++r) {
      auto [to_tx, to_rx] = tarn::make_channel<int>();
      auto [back_tx, back_rx] = tarn::make_channel<int>();
      echoes.push_back(tarn::Task::spawn(rt.executor(), bare_echo(to_rx, back_tx)));
      tasks.push_back(tarn::Task::spawn(rt.executor(), bare_requester(to_tx, back_rx, rtt[r])));
    }
    for (auto& t : tasks) t.join();
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("baseline_channel_pingpong_per_s: %.0f req/s\n",
                kRequesters * kPerRequester / secs);
    std::printf("baseline_channel_pingpong_rtt_median: %.1f us\n", median(rtt));
    // Nothing aborts these loops: each ends by itself once its receive comes back empty.
    for (auto& e : echoes) e.join();
  }
}
