// The records' JSON codec against nlohmann-json, a common choice of C++ peers, on the same
// messages: a host's register message, a pointer input message and a history reply with 200
// devices. nlohmann writes the same form (every member, in order, through ordered_json) and reads
// by parsing a document and taking the members out of it into the record. Figures are per message.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <nlohmann/json.hpp>
#include <string>

#include "core/base/date_time.h"
#include "core/wire/message_json.h"

// Counts heap allocations so each benchmark can report how many one message costs.
namespace {
// Only rises, since the deletes don't touch it, so the difference of two readings is the number of
// allocations between them. Its constant initialization comes before any dynamic initialization,
// so allocations made before main are counted correctly too.
std::atomic<std::int64_t> g_allocations{0};
}  // namespace

// Replaces the global operator for the whole program, so allocations inside the JSON library and
// the standard containers count as well. malloc may return null for size 0, which would look like
// exhausted memory here, so at least one byte is asked for.
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Memory from the operator above comes from malloc, so both forms of delete must hand it to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace Velarn::Core {
namespace {

// Reports the allocations made while the benchmark loop ran, per message.
class AllocationCounter {
 public:
  // Takes the starting count, so the object must be declared after the setup whose allocations are
  // not to be reported.
  explicit AllocationCounter(benchmark::State& state)
      : state_(state), start_(g_allocations.load()) {}
  // Reads the count before touching the counters map, whose insertion can itself allocate. For
  // example, 3000 allocations over 1000 iterations give 3. The minimum of 1 avoids a division by
  // zero when the loop was skipped and made no iterations.
  ~AllocationCounter() {
    const auto made = g_allocations.load() - start_;
    state_.counters["allocs/msg"] = benchmark::Counter(
        static_cast<double>(made) /
        static_cast<double>(std::max<benchmark::IterationCount>(state_.iterations(), 1)));
  }
  // A copy would report a second time from its own destructor.
  AllocationCounter(const AllocationCounter&) = delete;
  AllocationCounter& operator=(const AllocationCounter&) = delete;

 private:
  benchmark::State& state_;
  std::int64_t start_;
};

// ---- the messages

Message RegisterMessage() {
  return Message{.Kind = "register",
                 .Name = "Ann's workstation",
                 .Platform = "linux",
                 .Control = true,
                 .Text = "1.4.2",
                 .Token = "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08",
                 .Details = std::make_shared<DeviceDetails>(
                     DeviceDetails{.LocalAddresses = "192.168.1.23, 10.8.0.5",
                                   .MacAddresses = "3C-52-82-1A-9F-04, 02-42-AC-11-00-02",
                                   .User = "ann"})};
}

// X has no exact binary form, while Y is 157/256 and has one, so the codecs meet one number of
// each sort.
Message InputMessage() {
  return Message{.Kind = "input", .Action = "move", .X = 0.4375123456789, .Y = 0.61328125};
}

// Every value follows from the index alone, so each call builds the same content and results stay
// comparable between runs.
Message HistoryReply() {
  auto devices = std::make_shared<DeviceList>();
  for (int i = 0; i < 200; ++i) {
    const std::string n = std::to_string(i);
    // For i = 199 the id is 101575881 and the date arguments are 2024, 8, 4, 7, 19, 13, 5678833
    // and 120. The day never passes 28, so it exists in every month, and the largest product,
    // 245678833, still fits an int.
    devices->push_back(std::make_shared<DeviceInfo>(DeviceInfo{
        .Id = std::to_string(100'000'000 + i * 7919),
        .Name = "Workstation " + n,
        .Platform = i % 3 == 0 ? "mac" : "linux",
        .LastConnected = *MakeDateTime(2024, 1 + i % 12, 1 + i % 28, i % 24, i % 60, (i * 7) % 60,
                                       (i * 1234567) % 10'000'000, (i % 5 - 2) * 60),
        .Online = i % 2 == 0,
        .Details = std::make_shared<DeviceDetails>(
            DeviceDetails{.LocalAddresses = "192.168.1." + n,
                          .MacAddresses = "3C-52-82-1A-9F-" + std::to_string(10 + i % 90),
                          .User = "user" + n}),
        .Version = "1.4." + std::to_string(i % 4),
        .BackgroundService = i % 4 == 0,
        .UpdateStatus = i % 10 == 0 ? OptionalText("pending") : std::nullopt}));
  }
  return Message{.Kind = "history", .Devices = std::move(devices)};
}

// ---- nlohmann-json, writing and reading the same form

using OrderedJson = nlohmann::ordered_json;
using Json = nlohmann::json;

// An absent text becomes JSON null rather than being dropped, so the member still appears in the
// output.
OrderedJson Text(const OptionalText& text) { return text ? OrderedJson(*text) : OrderedJson(); }

OrderedJson DetailsJson(const DeviceDetailsPtr& d) {
  if (!d) return nullptr;
  OrderedJson j;
  j["localAddresses"] = Text(d->LocalAddresses);
  j["macAddresses"] = Text(d->MacAddresses);
  j["user"] = Text(d->User);
  j["publicAddress"] = Text(d->PublicAddress);
  return j;
}

// AppendDateTime adds to the string it is given, hence the empty one, which is then moved into the
// document to spare a copy.
OrderedJson InfoJson(const DeviceInfo& d) {
  std::string when;
  AppendDateTime(when, d.LastConnected);
  OrderedJson j;
  j["id"] = Text(d.Id);
  j["name"] = Text(d.Name);
  j["platform"] = Text(d.Platform);
  j["lastConnected"] = std::move(when);
  j["online"] = d.Online;
  j["details"] = DetailsJson(d.Details);
  j["version"] = Text(d.Version);
  j["backgroundService"] = d.BackgroundService;
  j["updateStatus"] = Text(d.UpdateStatus);
  return j;
}

// Builds the whole document in memory and then dumps it without indentation. ordered_json keeps
// insertion order, so the order of these assignments is the order of the members in the text.
// dump() throws if a string is not valid UTF-8.
std::string NlohmannWrite(const Message& m) {
  OrderedJson j;
  j["kind"] = Text(m.Kind);
  j["id"] = Text(m.Id);
  j["secret"] = Text(m.Secret);
  j["name"] = Text(m.Name);
  j["platform"] = Text(m.Platform);
  j["control"] = m.Control;
  j["action"] = Text(m.Action);
  j["x"] = m.X;
  j["y"] = m.Y;
  j["text"] = Text(m.Text);
  j["key"] = Text(m.Key);
  j["endX"] = m.EndX;
  j["endY"] = m.EndY;
  j["delta"] = m.Delta;
  j["token"] = Text(m.Token);
  j["size"] = m.Size;
  j["sequence"] = m.Sequence;
  j["hash"] = Text(m.Hash);
  j["data"] = Text(m.Data);
  if (m.Devices) {
    // Starts as an explicit array, so an empty list is written as [] and stays distinct from a
    // missing list, which is written as null. Null entries keep their place as null.
    OrderedJson devices = OrderedJson::array();
    for (const auto& info : *m.Devices) devices.push_back(info ? InfoJson(*info) : OrderedJson());
    j["devices"] = std::move(devices);
  } else {
    j["devices"] = nullptr;
  }
  j["fixedPassword"] = m.FixedPassword;
  j["online"] = m.Online;
  j["details"] = DetailsJson(m.Details);
  j["previousToken"] = Text(m.PreviousToken);
  return j.dump();
}

// A missing member and a null one both give no text; a value of another type makes get throw.
OptionalText ReadText(const Json& j, const char* name) {
  const auto it = j.find(name);
  if (it == j.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}

// Only a missing member gives the fallback; null is passed to get, which throws for numbers and
// booleans. T is deduced from the fallback unless named, which is why the int64 read of size
// spells it out: a plain 0 would deduce int.
template <typename T>
T ReadValue(const Json& j, const char* name, T fallback) {
  const auto it = j.find(name);
  return it == j.end() ? fallback : it->get<T>();
}

DeviceDetailsPtr ReadDetails(const Json& j, const char* name) {
  const auto it = j.find(name);
  if (it == j.end() || it->is_null()) return nullptr;
  auto d = std::make_shared<DeviceDetails>();
  d->LocalAddresses = ReadText(*it, "localAddresses");
  d->MacAddresses = ReadText(*it, "macAddresses");
  d->User = ReadText(*it, "user");
  if (it->contains("publicAddress")) d->PublicAddress = ReadText(*it, "publicAddress");
  return d;
}

Message NlohmannRead(const std::string& text) {
  // The document is const and read through find, because operator[] on a const object requires the
  // key to exist.
  const Json j = Json::parse(text);
  Message m;
  m.Kind = ReadText(j, "kind");
  m.Id = ReadText(j, "id");
  m.Secret = ReadText(j, "secret");
  m.Name = ReadText(j, "name");
  m.Platform = ReadText(j, "platform");
  m.Control = ReadValue(j, "control", false);
  m.Action = ReadText(j, "action");
  m.X = ReadValue(j, "x", 0.0);
  m.Y = ReadValue(j, "y", 0.0);
  m.Text = ReadText(j, "text");
  m.Key = ReadText(j, "key");
  m.EndX = ReadValue(j, "endX", 0.0);
  m.EndY = ReadValue(j, "endY", 0.0);
  m.Delta = ReadValue<std::int32_t>(j, "delta", 0);
  m.Token = ReadText(j, "token");
  m.Size = ReadValue<std::int64_t>(j, "size", 0);
  m.Sequence = ReadValue<std::int32_t>(j, "sequence", 0);
  m.Hash = ReadText(j, "hash");
  m.Data = ReadText(j, "data");
  if (const auto it = j.find("devices"); it != j.end() && !it->is_null()) {
    auto devices = std::make_shared<DeviceList>();
    // The size is known from the parsed array, so the vector's storage is allocated once instead
    // of growing.
    devices->reserve(it->size());
    for (const auto& entry : *it) {
      // Null entries are kept, so the list has the same length and positions as the array.
      if (entry.is_null()) {
        devices->push_back(nullptr);
        continue;
      }
      auto d = std::make_shared<DeviceInfo>();
      d->Id = ReadText(entry, "id");
      d->Name = ReadText(entry, "name");
      d->Platform = ReadText(entry, "platform");
      if (const auto when = ReadText(entry, "lastConnected")) {
        d->LastConnected = ParseDateTime(*when).value();
      }
      d->Online = ReadValue(entry, "online", false);
      d->Details = ReadDetails(entry, "details");
      d->Version = ReadText(entry, "version");
      d->BackgroundService = ReadValue(entry, "backgroundService", false);
      d->UpdateStatus = ReadText(entry, "updateStatus");
      devices->push_back(std::move(d));
    }
    m.Devices = std::move(devices);
  }
  m.FixedPassword = ReadValue(j, "fixedPassword", false);
  m.Online = ReadValue(j, "online", false);
  m.Details = ReadDetails(j, "details");
  m.PreviousToken = ReadText(j, "previousToken");
  return m;
}

// ---- the benchmarks

void Encode(benchmark::State& state, Message (*make)(), bool nlohmann) {
  // Built ahead of the counter and the loop, so making the message adds neither time nor
  // allocations to the figures.
  const Message message = make();
  std::size_t bytes = 0;
  AllocationCounter allocations(state);
  for (auto _ : state) {
    // The string is created and destroyed within the iteration, so releasing it is part of the
    // measured time.
    std::string json =
        nlohmann ? NlohmannWrite(message) : MessageJsonContext::Default().WriteMessage(message);
    bytes += json.size();
    benchmark::DoNotOptimize(json);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void Decode(benchmark::State& state, Message (*make)(), bool nlohmann) {
  // Both readers get the text from the same writer, so they parse identical bytes.
  const std::string json = MessageJsonContext::Default().WriteMessage(make());
  // Both readers must agree on the message before their speed means anything.
  if (nlohmann) {
    Message read = NlohmannRead(json);
    // The device list is cleared on both sides, so the comparison covers the message's other
    // members.
    read.Devices = nullptr;
    Message expected = make();
    expected.Devices = nullptr;
    // After this call the loop below runs no iterations, and the benchmark is reported as an error
    // instead of a time.
    if (!(read == expected)) state.SkipWithError("nlohmann reads another message");
  }
  // Declared after the comparison so that its allocations stay out of the count.
  AllocationCounter allocations(state);
  for (auto _ : state) {
    if (nlohmann) {
      Message m = NlohmannRead(json);
      benchmark::DoNotOptimize(m);
    } else {
      auto m = MessageJsonContext::Default().ReadMessage(json);
      benchmark::DoNotOptimize(m);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
}

// Registers three messages, two codecs and two directions, 12 benchmarks in all, under names such
// as "Encode/history200/velarn". The two codecs of one message follow each other, which makes them
// easy to compare.
void Register() {
  const struct {
    const char* name;
    Message (*make)();
  } messages[] = {
      {"register", RegisterMessage}, {"input", InputMessage}, {"history200", HistoryReply}};
  for (const auto& m : messages) {
    for (const bool nlohmann : {false, true}) {
      const std::string suffix = std::string(m.name) + (nlohmann ? "/nlohmann" : "/velarn");
      benchmark::RegisterBenchmark(("Encode/" + suffix).c_str(), Encode, m.make, nlohmann);
      benchmark::RegisterBenchmark(("Decode/" + suffix).c_str(), Decode, m.make, nlohmann);
    }
  }
}

// The initializer runs Register for its effect before main starts, so the benchmarks exist when
// the library looks for them; the comma expression merely supplies the 0.
const int kRegistered = (Register(), 0);

}  // namespace
}  // namespace Velarn::Core

BENCHMARK_MAIN();
