// The relay double with its relay service as a program of its own, for tests written in other languages (the
// browser tests) and for scripts/run: it listens on 127.0.0.1 at a free port, prints that port as one JSON
// line, pairs viewers with hosts until its standard input ends, then stops cleanly.
//
//   velarn-test-relay [--serve DIR] [--release VERSION]
//
// --serve serves the files of DIR (the browser-mode page, as a relay serves it); the files are listed once at
// start and only those names are served. --release answers the release manifest with VERSION. Each host
// registration is reported as a line {"event":"registered","device":N,"password":P,"name":S}.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>

#include <boost/json/serialize.hpp>

#include "core/endpoints/desktop_release.h"
#include "support/relay/relay_double.h"
#include "support/relay/relay_service.h"

namespace {

namespace fs = std::filesystem;
using Velarn::Testing::HttpRequest;
using Velarn::Testing::HttpResponse;
using Velarn::Testing::Task;

std::mutex output_mutex;

void Say(const std::string& line) {
  std::lock_guard lock(output_mutex);
  std::cout << line << std::endl;
}

std::string MediaType(const fs::path& file) {
  static const std::map<std::string, std::string> types{
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".svg", "image/svg+xml"},
      {".png", "image/png"},                 {".json", "application/json"}};
  const auto found = types.find(file.extension().string());
  return found != types.end() ? found->second : "application/octet-stream";
}

// Every regular file under `root` by its address path ("/index.html"); "/" is the index.
std::map<std::string, HttpResponse> ListSite(const fs::path& root) {
  std::map<std::string, HttpResponse> site;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    HttpResponse response{200, std::string(std::istreambuf_iterator<char>(in), {}), MediaType(entry.path())};
    site["/" + fs::relative(entry.path(), root).generic_string()] = std::move(response);
  }
  if (const auto index = site.find("/index.html"); index != site.end()) site["/"] = index->second;
  return site;
}

}  // namespace

int main(int argc, char** argv) {
  std::string serve;
  std::string release(Velarn::Core::DesktopRelease::Version());
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--serve" && i + 1 < argc) {
      serve = argv[++i];
    } else if (arg == "--release" && i + 1 < argc) {
      release = argv[++i];
    } else {
      std::cerr << "usage: velarn-test-relay [--serve DIR] [--release VERSION] (ends when its standard input ends)\n";
      return 2;
    }
  }
  Velarn::Testing::RelayDouble::Options options;
  options.record = false;  // a long run moves megabytes of frames and files
  Velarn::Testing::RelayDouble relay(options);
  Velarn::Testing::RelayService service(relay);
  service.OnRegistered([](const Velarn::Testing::RelayService::Device& device) {
    Say(boost::json::serialize(
        boost::json::object{{"event", "registered"}, {"device", device.number}, {"password", device.password}, {"name", device.name}}));
  });
  const std::string manifest = boost::json::serialize(boost::json::object{{"version", release}});
  relay.OnHttp(std::string(Velarn::Core::DesktopRelease::kManifestPath), [manifest](HttpRequest) -> Task<HttpResponse> {
    co_return HttpResponse{200, manifest};
  });
  if (!serve.empty()) {
    auto site = std::make_shared<const std::map<std::string, HttpResponse>>(ListSite(serve));
    relay.OnOtherHttp([site](HttpRequest request) -> Task<HttpResponse> {
      const auto path = request.target.substr(0, request.target.find('?'));
      const auto found = site->find(path);
      co_return found != site->end() ? found->second : HttpResponse{404, "", "text/plain"};
    });
  }

  Say("{\"port\":" + std::to_string(relay.Port()) + "}");
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  relay.Shutdown();
  return 0;
}
