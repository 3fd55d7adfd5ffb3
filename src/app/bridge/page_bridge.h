// The page's one way into the program: it answers the page's calls (the host session's operations, its
// file transfer, operator sign-in and sign-out, and the shell's six callbacks) and pushes the host
// session's state to the page after it changes, several changes in a burst as one push. One bridge serves
// one page; the transport (the web view's message channel, or the tests' loopback WebSocket) hands it the
// page's messages and delivers what it sends.
//
// Threading: construct, call and destroy on the dispatcher's thread. Replies and events are delivered
// there. After destruction nothing more is delivered; operations already running finish on their own.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace Velarn::App {

class CoreHost;
class IDispatcher;
class IShellServices;

class PageBridge {
 public:
  using Sink = std::function<void(std::string)>;

  // `events` receives every event message of this page.
  PageBridge(CoreHost& core, IShellServices& shell, IDispatcher& dispatcher, Sink events);
  PageBridge(const PageBridge&) = delete;
  PageBridge& operator=(const PageBridge&) = delete;
  ~PageBridge();

  // One message from the page. `reply` receives the one reply message, maybe before this returns.
  void Handle(std::string_view message, Sink reply);

  // Tells the page of a failure of the program's own work that no call of the page waits for (a
  // download that was not saved): an event the page shows on its fault line.
  void Fault(std::string_view text);
  // Tells the page that a download of its own was saved, under which name and in which folder.
  void Downloaded(std::string_view name, std::string_view folder);

  // The reply to a message that did not come from the application's own page in the main frame.
  static std::string Refuse(std::string_view message);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace Velarn::App
