// Test-side pieces of the plug-in's integration tests: a host process driven over its standard
// input, a stand-in for the tray's StatusNotifierWatcher, and D-Bus reads of the exported status
// item.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Velarn::Status::Testing {

using Clock = std::chrono::steady_clock;
inline constexpr std::chrono::seconds kDeadline{15};

// Waits for `condition` with a bounded deadline, checking it again every few milliseconds.
template <typename Condition>
bool Eventually(Condition condition, std::chrono::milliseconds limit = kDeadline) {
  const auto end = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The plug-in the tests load: the build's own, or the one VELARN_STATUS_PLUGIN_UNDER_TEST names (an
// installed copy, for the installation's check).
std::string PluginPath();

// One status_host process. Lines it prints are kept until a test takes them.
class Host {
 public:
  explicit Host(const std::map<std::string, std::string>& environment = {});
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  ~Host();

  void Send(const std::string& line);
  // Takes the first unclaimed line that starts with `prefix`, waiting for it; none once the host has
  // not moved for the whole limit.
  std::optional<std::string> Take(const std::string& prefix,
                                  std::chrono::milliseconds limit = kDeadline);
  // Takes such a line if it arrives within `limit`, however busy the host is meanwhile (a shown panel keeps
  // it busy drawing, so a wait that followed its work could last as long as the panel stays).
  std::optional<std::string> TakeWithin(const std::string& prefix, std::chrono::milliseconds limit);
  // Sends a command and takes its answer.
  std::optional<std::string> Call(const std::string& line, const std::string& answer);
  // Lines seen so far that start with `prefix`, taken or not.
  int Count(const std::string& prefix);
  std::string Transcript();
  // The wait status once the process has ended, or none when it is still running at the deadline.
  std::optional<int> WaitExit(std::chrono::milliseconds limit = kDeadline);
  int pid() const { return pid_; }
  // Processor time the process has used so far, in clock ticks (0 once it is gone).
  long long CpuTicks() const;

 private:
  void Read();
  std::optional<std::string> TakeLine(const std::string& prefix, std::chrono::milliseconds limit,
                                      bool while_working);

  GSubprocess* process_ = nullptr;
  GOutputStream* input_ = nullptr;
  int pid_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> unclaimed_;
  std::vector<std::string> all_;
  std::optional<int> exit_status_;
  std::thread reader_;
};

// Owns org.kde.StatusNotifierWatcher on the session bus and records every item that registers.
class FakeWatcher {
 public:
  FakeWatcher();
  FakeWatcher(const FakeWatcher&) = delete;
  FakeWatcher& operator=(const FakeWatcher&) = delete;
  ~FakeWatcher();

  struct Item {
    std::string bus_name;
    std::string path;
  };
  // Waits until at least `count` items registered; with `host`, for as long as that host keeps moving.
  std::optional<Item> WaitItem(std::size_t count = 1, const Host* host = nullptr);
  std::size_t Registered();
  bool ready() const { return ready_; }

 private:
  void Run();
  static void OnCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                     const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                     gpointer self);
  static GVariant* OnGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar* property, GError**, gpointer self);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Item> items_;
  bool ready_ = false;
  bool started_ = false;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
};

struct MenuEntry {
  int id = 0;
  std::string label;
  bool enabled = true;
  std::string toggle_type;
  int toggle_state = -1;
};

// Reads the exported item and its menu on the session bus, as a tray would.
class ItemReader {
 public:
  explicit ItemReader(FakeWatcher::Item item);
  ~ItemReader();

  std::optional<std::string> Property(const std::string& name);
  std::vector<MenuEntry> Menu();
  void Click(int id);
  void AboutToShow();

 private:
  GDBusConnection* bus_ = nullptr;
  FakeWatcher::Item item_;
  std::string menu_path_;
};

}  // namespace Velarn::Status::Testing
