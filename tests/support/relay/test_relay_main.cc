// The relay double with its relay service as a program of its own, for tests written in other languages (the
// browser tests) and for scripts/run: it listens on 127.0.0.1 at a free port, prints that port as one JSON
// line, pairs viewers with hosts until its standard input ends, then stops cleanly.
//
//   velarn-test-relay [--serve DIR] [--page-history] [--release VERSION]  (commands on standard input, below)
//
// --serve DIR serves the files of DIR (the built page) at /NAME and DIR/index.html at /, as a relay serves
// the browser page; --page-history answers a history request without a token as that page's own device;
// --release answers the release manifest with VERSION (this build's own version when not given). Each host
// registration is reported as a line {"event":"registered","device":N,"password":P,"name":S}.
//
// Commands on standard input, one line each, each acknowledged by a line {"event":"done","command":VERB} once
// it holds (or {"event":"refused",...} when it is not understood):
//   operator USER PASSWORD               an operator who may sign in (the password is the rest of the line)
//   sign-in token|oversize|malformed|redirect   how sign-ins are answered
//   link token|non-hex|error TEXT        how the host's web-link requests are answered
//   send JSON                            sends JSON as it stands to the latest host
//   stop-reading                         each connection reads nothing more once it has read one more message
//                                        (a relay gone silent: no frames forwarded, no pings answered)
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
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript"}, {".css", "text/css"},
      {".svg", "image/svg+xml"}};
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

using Script = Velarn::Testing::RelayService::Script;

bool Command(Velarn::Testing::RelayService& service, const std::string& verb, const std::string& rest) {
  if (verb == "operator") {
    const auto space = rest.find(' ');
    if (space == std::string::npos || space == 0) return false;
    service.AddOperator(rest.substr(0, space), rest.substr(space + 1));
    return true;
  }
  if (verb == "sign-in") {
    static const std::map<std::string, Script::SignIn, std::less<>> answers = {
        {"token", Script::SignIn::kToken},
        {"oversize", Script::SignIn::kOversize},
        {"malformed", Script::SignIn::kMalformed},
        {"redirect", Script::SignIn::kRedirect}};
    const auto found = answers.find(rest);
    if (found == answers.end()) return false;
    service.Configure([&](Script& script) { script.sign_in = found->second; });
    return true;
  }
  if (verb == "link") {
    const auto space = rest.find(' ');
    const std::string how = rest.substr(0, space);
    const std::string text = space == std::string::npos ? std::string() : rest.substr(space + 1);
    if (how != "token" && how != "non-hex" && how != "error") return false;
    service.Configure([&](Script& script) {
      script.link = how == "token" ? Script::Link::kToken : how == "non-hex" ? Script::Link::kNonHexToken
                                                                            : Script::Link::kError;
      if (how == "error") script.link_error_text = text;
    });
    return true;
  }
  if (verb == "stop-reading" && rest.empty()) {
    service.Configure([](Script& script) { script.stop_reading = true; });
    return true;
  }
  if (verb == "send" && !rest.empty()) {
    service.SendRaw(rest);
    return true;
  }
  return false;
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
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto space = line.find(' ');
    const std::string verb = line.substr(0, space);
    const std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
    const bool done = Command(service, verb, rest);
    Say(boost::json::serialize(boost::json::object{{"event", done ? "done" : "refused"}, {"command", verb}}));
  }
  relay.Shutdown();
  return 0;
}
