// The relay double with its relay service as a program of its own, for tests written in other languages (the
// browser tests) and for scripts/run: it listens on 127.0.0.1 at a free port, prints that port as one JSON
// line, pairs viewers with hosts until its standard input ends, then stops cleanly.
//
//   velarn-test-relay [--serve DIR] [--page-history] [--release VERSION]
//
// --serve DIR serves the files of DIR (the built page) at /NAME and DIR/index.html at /, as a relay serves
// the browser page; --page-history answers a history request without a token as that page's own device;
// --release answers the release manifest with VERSION (this build's own version when not given). Each host
// registration is reported as a line {"event":"registered","device":N,"password":P,"name":S}.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/json/serialize.hpp>

#include "core/endpoints/desktop_release.h"
#include "support/relay/relay_double.h"
#include "support/relay/relay_service.h"

namespace {

std::mutex output_mutex;

void Say(const std::string& line) {
  std::lock_guard lock(output_mutex);
  std::cout << line << std::endl;
}

std::string ContentType(const std::filesystem::path& file) {
  static const std::map<std::string, std::string, std::less<>> types = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript"}, {".css", "text/css"}};
  const auto it = types.find(file.extension().string());
  return it == types.end() ? "application/octet-stream" : it->second;
}

// The files are read once, at start: the table of paths is fixed, and no request names a file.
void Serve(Velarn::Testing::RelayDouble& relay, const std::filesystem::path& dir) {
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    Velarn::Testing::HttpResponse response{
        200, std::string(std::istreambuf_iterator<char>(in), {}), ContentType(entry.path())};
    auto handler = [response](Velarn::Testing::HttpRequest) -> Velarn::Testing::Task<Velarn::Testing::HttpResponse> {
      co_return response;
    };
    const auto name = entry.path().filename().string();
    relay.OnHttp("/" + name, handler);
    if (name == "index.html") relay.OnHttp("/", handler);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path serve;
  bool page_history = false;
  std::string release(Velarn::Core::DesktopRelease::Version());
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--serve" && i + 1 < argc) {
      serve = argv[++i];
    } else if (arg == "--page-history") {
      page_history = true;
    } else if (arg == "--release" && i + 1 < argc) {
      release = argv[++i];
    } else {
      std::cerr << "usage: velarn-test-relay [--serve DIR] [--page-history] [--release VERSION] (ends when its "
                   "standard input ends)\n";
      return 2;
    }
  }
  Velarn::Testing::RelayDouble::Options options;
  options.record = false;  // a long run moves megabytes of frames and files
  Velarn::Testing::RelayDouble relay(options);
  Velarn::Testing::RelayService service(relay);
  if (!serve.empty()) Serve(relay, serve);
  service.Configure([&](Velarn::Testing::RelayService::Script& script) { script.page_history = page_history; });
  service.OnRegistered([](const Velarn::Testing::RelayService::Device& device) {
    Say(boost::json::serialize(boost::json::object{
        {"event", "registered"}, {"device", device.number}, {"password", device.password}, {"name", device.name}}));
  });
  const std::string manifest = boost::json::serialize(boost::json::object{{"version", release}});
  relay.OnHttp(std::string(Velarn::Core::DesktopRelease::kManifestPath),
               [manifest](Velarn::Testing::HttpRequest) -> Velarn::Testing::Task<Velarn::Testing::HttpResponse> {
                 co_return Velarn::Testing::HttpResponse{200, manifest};
               });

  Say("{\"port\":" + std::to_string(relay.Port()) + "}");
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  relay.Shutdown();
  return 0;
}
