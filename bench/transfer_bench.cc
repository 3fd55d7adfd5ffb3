// File transfer throughput through the relay double on loopback, beside the raw throughput of the same
// WebSocket path, in one run:
//  - Transfer50MiB: two FileTransfers, each on its own WebSocket to the relay, which forwards every message
//    to the other; a 50 MiB file from offer to delivered (staging and hashing included) and its chunk phase
//    alone (from accept to delivered).
//  - Raw50MiB: the same two sockets, 12800 binary messages of 4096 bytes one way, no acknowledgements.
//  - RoundTrip: one small text message there and back through the relay (what each chunk waits for).
//  - ChunkWork: the transfer's own work per chunk on both sides without the network: reading the staged
//    bytes, base64, the JSON of the chunk and of its ack both ways, writing the received bytes and the two
//    SHA-256 passes.
//  - OfferStall100MiB: the longest the transfer's own thread (the core's, in the program) is held while a
//    100 MiB file is offered as the application offers a picked file, staging and hashing included: a 1 ms
//    timer on that thread records how late each of its ticks comes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <random>

#include "core/base/base64.h"
#include "core/base/ids.h"
#include "core/host/relay_address.h"
#include "core/transfer/file_transfer.h"
#include "core/wire/message_json.h"
#include "core/wire/protocol.h"
#include "support/relay/relay_double.h"

namespace Velarn::Core {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kFileBytes = 50LL * 1024 * 1024;
constexpr std::size_t kChunk = 4096;

// Two clients joined through the relay double, which forwards each message to the other connection.
class Link {
 public:
  Link() : relay_(Options()), dir_(fs::temp_directory_path() / ("velarn-bench-" + NewGuid())) {
    fs::create_directories(dir_);
    relay_.OnConnection([this](Testing::RelayConnection& c) -> Testing::Task<void> {
      const auto self = c.Index() % 2;
      slots_[self] = &c;
      for (;;) {
        auto message = co_await c.Read();
        if (!message) break;
        while (slots_[1 - self] == nullptr) co_await c.Sleep(1ms);
        if (message->text) {
          co_await slots_[1 - self]->SendText(std::move(message->bytes));
        } else {
          co_await slots_[1 - self]->SendBinary(std::move(message->bytes));
        }
      }
      slots_[self] = nullptr;
    });
    Run([this]() -> Task<void> {
      const auto address = RelayUri(relay_.Address());
      const WebSocketOptions options;
      for (auto& socket : sockets_) {
        socket = co_await ConnectWebSocket(address, options, CancellationToken::None());
      }
    });
    for (int i = 0; i < 2; ++i) peers_[i] = std::make_unique<Peer>(sockets_[i]);
  }
  ~Link() {
    relay_.Shutdown();
    for (auto& peer : peers_) peer->Dispose();
    io_.restart();
    io_.poll();
    fs::remove_all(dir_);
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  static Testing::RelayDouble::Options Options() {
    Testing::RelayDouble::Options options;
    options.record = false;
    return options;
  }

  // Runs `task` on the link's io_context until it ends; the receive loops stay suspended in between.
  void Run(std::function<Task<void>()> task) {
    std::exception_ptr failure;
    asio::co_spawn(io_, task(), [&](std::exception_ptr e) {
      failure = e;
      io_.stop();
    });
    io_.restart();
    io_.run();
    if (failure) std::rethrow_exception(failure);
  }

  // Starts a receive loop on side `i` that hands each message or frame to `sink`.
  template <typename Sink>
  void Receive(int i, Sink sink) {
    asio::co_spawn(io_, [this, i, sink]() -> Task<void> {
      for (;;) {
        auto received = co_await Protocol::Receive(*sockets_[i], CancellationToken::None());
        if (!received.message && !received.frame) co_return;
        co_await sink(std::move(received));
      }
    }, asio::detached);
  }

  Peer& Side(int i) { return *peers_[i]; }
  const fs::path& Dir() const { return dir_; }

 private:
  Testing::RelayDouble relay_;
  std::array<Testing::RelayConnection*, 2> slots_{};
  fs::path dir_;
  asio::io_context io_;
  std::array<std::shared_ptr<IWebSocket>, 2> sockets_;
  std::array<std::unique_ptr<Peer>, 2> peers_;
};

template <typename Done>
Task<void> WaitFor(Done done) {
  while (!done()) co_await Delay(200us, CancellationToken::None());
}

// Waits until `done` holds, looked at each time `changed` is raised: a poll on a timer would wake the
// transfer's own thread between chunks and be counted against it.
template <typename Done>
Task<void> WaitFor(ChangedEvent& changed, Done done) {
  auto reached = std::make_shared<OneShot<bool>>();
  const auto subscription = changed.Subscribe([reached, done] {
    if (done()) reached->TrySetValue(true);
  });
  if (done()) co_return;
  co_await reached->Wait(CancellationToken::None());
}

fs::path MakeFile(const fs::path& dir, std::int64_t bytes = kFileBytes) {
  const auto path = dir / "source.bin";
  std::mt19937_64 random(7);
  std::vector<std::uint64_t> block(1 << 16);
  std::ofstream out(path, std::ios::binary);
  for (std::int64_t written = 0; written < bytes;
       written += static_cast<std::int64_t>(block.size() * sizeof(std::uint64_t))) {
    for (auto& word : block) word = random();
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
  }
  return path;
}

void Transfer50MiB(benchmark::State& state) {
  Link link;
  const auto source = MakeFile(link.Dir());
  FileTransfer sender([&](Message m) -> Task<void> { co_await link.Side(0).Send(m, CancellationToken::None()); },
                      link.Dir());
  FileTransfer receiver([&](Message m) -> Task<void> { co_await link.Side(1).Send(m, CancellationToken::None()); },
                        link.Dir());
  link.Receive(0, [&](Received r) -> Task<void> { co_await sender.Handle(std::move(*r.message)); });
  link.Receive(1, [&](Received r) -> Task<void> { co_await receiver.Handle(std::move(*r.message)); });
  double chunk_phase = 0;
  int round = 0;
  for (auto _ : state) {
    const auto target = (link.Dir() / ("received-" + std::to_string(round++))).string();
    const auto started = Clock::now();
    Clock::time_point accepted;
    link.Run([&]() -> Task<void> {
      auto stream = std::make_unique<std::ifstream>(source, std::ios::binary);
      co_await sender.Offer(std::move(stream), "source.bin", kFileBytes);
      co_await WaitFor(receiver.Changed, [&] { return receiver.Pending().has_value(); });
      accepted = Clock::now();
      co_await receiver.Accept(target);
      co_await WaitFor(sender.Changed, [&] { return sender.Status() == TransferTexts::kDelivered; });
    });
    const auto ended = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(ended - started).count());
    chunk_phase += std::chrono::duration<double>(ended - accepted).count();
    if (fs::file_size(target) != static_cast<std::uintmax_t>(kFileBytes)) state.SkipWithError("size differs");
    fs::remove(target);
  }
  const double mib = static_cast<double>(kFileBytes) / (1024.0 * 1024.0);
  state.counters["MiB/s"] = benchmark::Counter(mib * static_cast<double>(state.iterations()),
                                               benchmark::Counter::kIsRate);
  state.counters["chunk_phase_MiB/s"] = mib * static_cast<double>(state.iterations()) / chunk_phase;
  state.counters["us/chunk"] = chunk_phase * 1e6 / (static_cast<double>(state.iterations()) * (kFileBytes / kChunk));
}

void Raw50MiB(benchmark::State& state) {
  Link link;
  std::int64_t received = 0;
  link.Receive(1, [&](Received r) -> Task<void> {
    received += static_cast<std::int64_t>(r.frame ? r.frame->size() : 0);
    co_return;
  });
  std::vector<std::uint8_t> chunk(kChunk, 0x5A);
  for (auto _ : state) {
    received = 0;
    const auto started = Clock::now();
    link.Run([&]() -> Task<void> {
      for (std::int64_t sent = 0; sent < kFileBytes; sent += static_cast<std::int64_t>(kChunk)) {
        co_await link.Side(0).Send(chunk, WebSocketMessageType::kBinary, CancellationToken::None());
      }
      co_await WaitFor([&] { return received == kFileBytes; });
    });
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
  }
  state.counters["MiB/s"] = benchmark::Counter(
      static_cast<double>(kFileBytes) / (1024.0 * 1024.0) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}

void RoundTrip(benchmark::State& state) {
  Link link;
  std::shared_ptr<OneShot<bool>> echoed;
  Message ping;
  ping.Kind = std::string(Shared::kTransferAck);
  ping.Id = NewGuid();
  link.Receive(1, [&](Received r) -> Task<void> { co_await link.Side(1).Send(*r.message, CancellationToken::None()); });
  link.Receive(0, [&](Received) -> Task<void> {
    if (echoed) echoed->TrySetValue(true);
    co_return;
  });
  constexpr int kRounds = 2000;
  for (auto _ : state) {
    const auto started = Clock::now();
    link.Run([&]() -> Task<void> {
      for (int i = 0; i < kRounds; ++i) {
        auto waiting = std::make_shared<OneShot<bool>>();
        echoed = waiting;
        co_await link.Side(0).Send(ping, CancellationToken::None());
        co_await waiting->Wait(CancellationToken::None());
      }
    });
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count() / kRounds);
  }
}

void ChunkWork(benchmark::State& state) {
  const auto dir = fs::temp_directory_path() / ("velarn-bench-" + NewGuid());
  fs::create_directories(dir);
  const auto source = MakeFile(dir);
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open((dir / "out.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::array<std::uint8_t, kChunk> buffer{};
  Sha256 sender_hash;
  Sha256 receiver_hash;
  const auto& json = MessageJsonContext::Default();
  std::int32_t sequence = 0;
  const auto id = NewGuid();
  for (auto _ : state) {
    if (::read(in, buffer.data(), kChunk) != static_cast<ssize_t>(kChunk)) ::lseek(in, 0, SEEK_SET);
    sender_hash.Update(buffer);  // the sender's digest pass over the staging file
    Message chunk;
    chunk.Kind = std::string(Shared::kTransferChunk);
    chunk.Id = id;
    chunk.Sequence = ++sequence;
    chunk.Data = Base64Encode(buffer);
    const auto wire = json.WriteMessage(chunk);
    const auto got = json.ReadMessage(wire);
    const auto bytes = Base64Decode(*got->Data);
    if (::write(out, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) state.SkipWithError("write");
    receiver_hash.Update(bytes);  // the receiver's digest pass after the last chunk
    Message ack;
    ack.Kind = std::string(Shared::kTransferAck);
    ack.Id = id;
    ack.Sequence = sequence;
    benchmark::DoNotOptimize(json.ReadMessage(json.WriteMessage(ack)));
    if (sequence % 12800 == 0) ::lseek(out, 0, SEEK_SET);
  }
  ::close(in);
  ::close(out);
  fs::remove_all(dir);
}

void OfferStall100MiB(benchmark::State& state) {
  constexpr std::int64_t kOfferBytes = 100LL * 1024 * 1024;
  const auto dir = fs::temp_directory_path() / ("velarn-bench-" + NewGuid());
  fs::create_directories(dir);
  const auto source = MakeFile(dir, kOfferBytes);
  asio::io_context io;
  FileTransfer sender([](Message) -> Task<void> { co_return; }, dir);
  std::vector<double> stalls;
  for (auto _ : state) {
    bool offered = false;
    Clock::duration worst{0};
    asio::co_spawn(io, [&]() -> Task<void> {
      while (!offered) {
        const auto due = Clock::now() + 1ms;
        co_await Delay(1ms, CancellationToken::None());
        worst = std::max(worst, Clock::now() - due);
      }
    }, asio::detached);
    const auto started = Clock::now();
    asio::co_spawn(io, [&]() -> Task<void> {
      co_await sender.OfferFile(source.string(), "source.bin");
      offered = true;
      co_await sender.Reset();
    }, asio::detached);
    io.run();
    io.restart();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
    stalls.push_back(std::chrono::duration<double, std::milli>(worst).count());
    if (!offered) state.SkipWithError("not offered");
  }
  std::ranges::sort(stalls);
  state.counters["stall_ms"] = stalls[stalls.size() / 2];
  state.counters["worst_stall_ms"] = stalls.back();
  fs::remove_all(dir);
}

BENCHMARK(Transfer50MiB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(OfferStall100MiB)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(Raw50MiB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(RoundTrip)->UseManualTime()->Iterations(3)->Unit(benchmark::kMicrosecond);
BENCHMARK(ChunkWork)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace Velarn::Core

BENCHMARK_MAIN();
