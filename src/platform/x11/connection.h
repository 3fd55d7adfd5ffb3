// One Xlib connection whose failures become errors of the core instead of ending the process.
// Xlib's own handlers print and exit on a lost server; a Connection records X errors for its
// requests and marks itself lost when the server goes away, and every later use reports that.
//
// Threading: a Connection is used by one thread at a time. Capture and input each open their own,
// so they can run at the same time without sharing Xlib state.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "platform/x11/geometry.h"
#include "platform/x11/main_display.h"

struct _XDisplay;

namespace Velarn::Platform::X11 {

using XDisplay = _XDisplay;

class Connection {
 public:
  // Opens the display that DISPLAY names; null when no display can be reached.
  static std::unique_ptr<Connection> Open();

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  [[nodiscard]] XDisplay* Get() const { return display_; }
  [[nodiscard]] int Screen() const;
  [[nodiscard]] unsigned long Root() const;

  // True once the server closed the connection or broke its protocol; nothing reaches it any more.
  [[nodiscard]] bool Lost() const { return lost_.load(); }

  // Waits until the server handled every request sent so far. False when one of them failed since
  // the last Sync, or when the connection is lost.
  bool Sync();

  // Whether the server offers an extension, by its protocol name.
  bool HasExtension(const char* name) const;

  // The main display's rectangle (see ChooseMainDisplay); the whole screen when RandR is missing or
  // fails. Read once, then again only after the server reported a change of layout, which it sends
  // before it answers anything asked later. Raises IoError when the connection is lost.
  Rect MainDisplayBounds();

  // Records an X error against this connection (from the process-wide handler).
  void RecordError() { failed_.store(true); }
  void MarkLost() { lost_.store(true); }

 private:
  explicit Connection(XDisplay* display);

  XDisplay* display_;
  // Asks over the XCB connection under Xlib's, which pipelines what Xlib's RandR calls would wait
  // for one by one.
  std::optional<MainDisplayQuery> main_display_;
  // The rectangle last read, until a RandR event says the layout changed (or none is selectable).
  std::optional<Rect> main_bounds_;
  // RandR's first event code, once this connection asked for its layout events; -1 before or without.
  int randr_event_base_ = -1;
  std::atomic<bool> failed_{false};
  std::atomic<bool> lost_{false};
};

}  // namespace Velarn::Platform::X11
