/*
 * Runs a child process and a bus service from background threads, so that a test thread can block
 * on conditions with a time limit. Host's reader thread files each printed line, and the test
 * claims lines by prefix; the exit status is stored after the last line. FakeWatcher answers bus
 * calls on its own thread and main loop, and the item it records tells ItemReader which bus name
 * and path to query. Each of the two threads shares its state with the test under a mutex and
 * signals changes through a condition variable. ItemReader has no thread: its calls block for at
 * most five seconds each.
 */
#include "integration_support.h"

#include <gio/gunixinputstream.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace Velarn::Status::Testing {

std::string PluginPath() {
  // An empty variable counts as unset, so the path compiled in is used then too.
  const char* chosen = std::getenv("VELARN_STATUS_PLUGIN_UNDER_TEST");
  return chosen != nullptr && *chosen != '\0' ? chosen : VELARN_STATUS_PLUGIN;
}

Host::Host(const std::map<std::string, std::string>& environment) {
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(static_cast<GSubprocessFlags>(
      G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE));
  // GTK keeps caches for the life of a process; leak reports of the host would only list those.
  g_subprocess_launcher_setenv(launcher, "ASAN_OPTIONS", "detect_leaks=0", TRUE);
  // Set after the default above and with overwriting on, so a caller's own ASAN_OPTIONS replaces
  // it.
  for (const auto& [name, value] : environment) {
    g_subprocess_launcher_setenv(launcher, name.c_str(), value.c_str(), TRUE);
  }
  GError* error = nullptr;
  const std::string plugin = PluginPath();
  process_ =
      g_subprocess_launcher_spawn(launcher, &error, VELARN_STATUS_HOST, plugin.c_str(), nullptr);
  g_object_unref(launcher);
  // Throwing here is possible without cleanup of a thread: the reader starts only once the process
  // exists, and the destructor does not run for a constructor that throws.
  if (process_ == nullptr) {
    const std::string message = error->message;
    g_error_free(error);
    throw std::runtime_error("cannot start the host: " + message);
  }
  // Kept as a number because GSubprocess gives no identifier once the process has ended, while
  // CpuTicks may still be asked then.
  pid_ = std::stoi(g_subprocess_get_identifier(process_));
  // Borrowed from process_, so it is never released on its own.
  input_ = g_subprocess_get_stdin_pipe(process_);
  // Started last, since Read uses process_ from its first line.
  reader_ = std::thread([this] { Read(); });
}

Host::~Host() {
  g_output_stream_close(input_, nullptr, nullptr);  // the host quits at the end of its input
  // Long enough for a starved window manager to take the host's last windows before it ends.
  if (!WaitExit(std::chrono::seconds(60))) {
    // The second wait lets the reader see the end of the output and store the status of the killed
    // process.
    g_subprocess_force_exit(process_);
    WaitExit();
  }
  // The join comes before the release below because Read still uses process_ until it returns.
  reader_.join();
  g_object_unref(process_);
}

// Runs on reader_ until the output ends. The status is stored only after the last line is queued,
// so whoever sees exit_status_ set can rely on all lines read being in the two lists already.
void Host::Read() {
  GInputStream* output = g_subprocess_get_stdout_pipe(process_);
  GDataInputStream* lines = g_data_input_stream_new(output);
  for (;;) {
    gsize length = 0;
    gchar* line = g_data_input_stream_read_line_utf8(lines, &length, nullptr, nullptr);
    // Null means the end of the output or a read error; both end the reading.
    if (line == nullptr) break;
    {
      const std::lock_guard lock(mutex_);
      // Take removes lines from this list, while the copy in all_ stays for Count and Transcript.
      unclaimed_.emplace_back(line, length);
      all_.emplace_back(line, length);
    }
    g_free(line);
    changed_.notify_all();
  }
  g_object_unref(lines);
  // The status may be asked for only after the process has ended, and the end of its output can
  // come slightly earlier.
  g_subprocess_wait(process_, nullptr, nullptr);
  {
    const std::lock_guard lock(mutex_);
    exit_status_ = g_subprocess_get_status(process_);
  }
  changed_.notify_all();
}

// Write errors are not reported: a host that is gone shows up as an answer that never comes.
void Host::Send(const std::string& line) {
  const std::string data = line + "\n";
  g_output_stream_write_all(input_, data.data(), data.size(), nullptr, nullptr, nullptr);
  g_output_stream_flush(input_, nullptr, nullptr);
}

long long Host::CpuTicks() const {
  std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name, which ends at the last ')': state is the 3rd field, utime the 14th.
  const auto end = text.rfind(')');
  if (end == std::string::npos) return 0;
  // Skips the parenthesis and the space after it: "42 (a b) S 1 ..." leaves "S 1 ...", so the
  // count starts at field 3 even when the command name holds spaces.
  std::istringstream fields(text.substr(end + 2));
  std::string field;
  long long ticks = 0;
  for (int index = 3; fields >> field && index <= 15; ++index) {
    // Adds field 14, time in user mode, and field 15, time in the kernel.
    if (index >= 14) ticks += std::stoll(field);
  }
  return ticks;
}

std::optional<std::string> Host::Take(const std::string& prefix, std::chrono::milliseconds limit) {
  // The limit counts from the host's last use of the processor: a loaded machine that is still building
  // a dialog never runs into it, a host that stalls still does.
  return TakeLine(prefix, limit, true);
}

std::optional<std::string> Host::TakeWithin(const std::string& prefix, std::chrono::milliseconds limit) {
  return TakeLine(prefix, limit, false);
}

// Waits in slices of 200 ms so that processor use can be checked between them. With
// `while_working`, any change in ticks moves the deadline: with a limit of 15 s, work noticed at
// second 14 extends the wait to second 29. Without it the two tick values stay equal and the
// deadline stays fixed.
std::optional<std::string> Host::TakeLine(const std::string& prefix, std::chrono::milliseconds limit,
                                          bool while_working) {
  auto until = Clock::now() + limit;
  long long ticks = CpuTicks();
  std::unique_lock lock(mutex_);
  std::optional<std::string> found;
  const auto arrived = [&] {
    for (auto it = unclaimed_.begin(); it != unclaimed_.end(); ++it) {
      // A plain prefix match in order of arrival: "window" also takes a line that starts with
      // "windows", so a prefix should include the tab where that matters.
      if (it->rfind(prefix, 0) == 0) {
        found = *it;
        unclaimed_.erase(it);
        return true;
      }
    }
    // Checked after the search, so lines printed just before the end can still be claimed. An
    // ended host stops the wait at once, with `found` empty.
    return exit_status_.has_value();
  };
  while (!changed_.wait_for(lock, std::chrono::milliseconds(200), arrived)) {
    const long long now_ticks = while_working ? CpuTicks() : ticks;
    if (now_ticks != ticks) {
      ticks = now_ticks;
      until = Clock::now() + limit;
    }
    if (Clock::now() > until) break;
  }
  return found;
}

// An older unclaimed line with the same prefix is taken first, so earlier answers must be claimed
// before the command is repeated.
std::optional<std::string> Host::Call(const std::string& line, const std::string& answer) {
  Send(line);
  return Take(answer);
}

int Host::Count(const std::string& prefix) {
  const std::lock_guard lock(mutex_);
  int count = 0;
  for (const auto& line : all_) count += line.rfind(prefix, 0) == 0 ? 1 : 0;
  return count;
}

std::string Host::Transcript() {
  const std::lock_guard lock(mutex_);
  std::string text;
  for (const auto& line : all_) text += line + "\n";
  return text;
}

std::optional<int> Host::WaitExit(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The result of the wait is not needed: after a timeout the status is still empty and is
  // returned as none.
  changed_.wait_for(lock, limit, [&] { return exit_status_.has_value(); });
  return exit_status_;
}

namespace {

// GDBus checks incoming calls against this description, so what OnCall and OnGetProperty are to
// handle must be declared here.
constexpr const char* kWatcherXml =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg name='service' type='s' "
    "direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg name='service' type='s' "
    "direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierHostRegistered'/>"
    "</interface></node>";

}  // namespace

FakeWatcher::FakeWatcher() {
  thread_ = std::thread([this] { Run(); });
  std::unique_lock lock(mutex_);
  // started_ is also set when no bus could be reached; ready() tells the two outcomes apart.
  changed_.wait_for(lock, kDeadline, [&] { return started_; });
}

FakeWatcher::~FakeWatcher() {
  {
    const std::lock_guard lock(mutex_);
    // Quit under the mutex, because Run releases the loop and clears loop_ under the same one.
    // Null means that there is no loop to stop.
    if (loop_ != nullptr) g_main_loop_quit(loop_);
  }
  thread_.join();
}

void FakeWatcher::Run() {
  context_ = g_main_context_new();
  // GDBus delivers calls to the context that is the thread's default at registration, so this must
  // come first for OnCall and OnGetProperty to run on this thread.
  g_main_context_push_thread_default(context_);
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  GDBusConnection* bus =
      address == nullptr
          ? nullptr
          : g_dbus_connection_new_for_address_sync(
                address,
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
  g_free(address);
  if (bus != nullptr) {
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {OnCall, OnGetProperty, nullptr, {}};
    // Registered before the name is requested, so a client that sees the name appear finds the
    // object in place.
    g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable,
                                      this, nullptr, nullptr);
    g_dbus_node_info_unref(info);
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply != nullptr) g_variant_unref(reply);
    loop_ = g_main_loop_new(context_, FALSE);
    {
      const std::lock_guard lock(mutex_);
      ready_ = reply != nullptr;
      started_ = true;
    }
    changed_.notify_all();
    g_main_loop_run(loop_);
    {
      const std::lock_guard lock(mutex_);
      g_main_loop_unref(loop_);
      loop_ = nullptr;
    }
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  } else {
    if (error != nullptr) g_error_free(error);
    {
      const std::lock_guard lock(mutex_);
      started_ = true;
    }
    changed_.notify_all();
  }
  g_main_context_pop_thread_default(context_);
  g_main_context_unref(context_);
}

void FakeWatcher::OnCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                         const gchar* method, GVariant* parameters,
                         GDBusMethodInvocation* invocation, gpointer self) {
  auto* watcher = static_cast<FakeWatcher*>(self);
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    Item item;
    item.bus_name = sender;
    // An item registers with either a path or a bus name. From sender ":1.7", "/a/b" gives ":1.7"
    // and "/a/b"; "org.x" gives "org.x" and the default path.
    item.path = service[0] == '/' ? service : "/StatusNotifierItem";
    if (service[0] != '/') item.bus_name = service;
    {
      const std::lock_guard lock(watcher->mutex_);
      watcher->items_.push_back(item);
    }
    watcher->changed_.notify_all();
  }
  // Reached for both declared methods, since a caller waits for its reply; null stands for an
  // empty one.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* FakeWatcher::OnGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                     const gchar* property, GError**, gpointer self) {
  auto* watcher = static_cast<FakeWatcher*>(self);
  // Always true, so an item finds a tray to show itself in.
  if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0)
    return g_variant_new_boolean(TRUE);
  if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
  const std::lock_guard lock(watcher->mutex_);
  for (const auto& item : watcher->items_)
    g_variant_builder_add(&builder, "s", item.bus_name.c_str());
  return g_variant_builder_end(&builder);
}

// Returns the item that registered in place `count`, counted from 1, not the newest. Items are
// never removed and a repeated registration adds another. Without a host the ticks stay 0 and the
// deadline is fixed.
std::optional<FakeWatcher::Item> FakeWatcher::WaitItem(std::size_t count, const Host* host) {
  auto until = Clock::now() + kDeadline;
  long long ticks = host != nullptr ? host->CpuTicks() : 0;
  std::unique_lock lock(mutex_);
  while (!changed_.wait_for(lock, std::chrono::milliseconds(200), [&] { return items_.size() >= count; })) {
    const long long now_ticks = host != nullptr ? host->CpuTicks() : 0;
    if (now_ticks != ticks) {
      ticks = now_ticks;
      until = Clock::now() + kDeadline;
    }
    if (Clock::now() > until) return std::nullopt;
  }
  return items_[count - 1];
}

std::size_t FakeWatcher::Registered() {
  const std::lock_guard lock(mutex_);
  return items_.size();
}

ItemReader::ItemReader(FakeWatcher::Item item) : item_(std::move(item)) {
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, item_.bus_name.c_str(), item_.path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  // When the read fails the path stays empty, and Menu then returns no entries.
  if (reply != nullptr) {
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    menu_path_ = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    g_variant_unref(reply);
  }
}

ItemReader::~ItemReader() {
  if (bus_ != nullptr) g_object_unref(bus_);
}

// None means the call failed; a value that is neither a string nor an object path, such as a
// boolean, gives an empty string.
std::optional<std::string> ItemReader::Property(const std::string& name) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, item_.bus_name.c_str(), item_.path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (reply == nullptr) return std::nullopt;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::string text = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
                             g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)
                         ? g_variant_get_string(value, nullptr)
                         : "";
  g_variant_unref(value);
  g_variant_unref(reply);
  return text;
}

std::vector<MenuEntry> ItemReader::Menu() {
  std::vector<MenuEntry> entries;
  if (menu_path_.empty()) return entries;
  const gchar* no_names[] = {nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, item_.bus_name.c_str(), menu_path_.c_str(), "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii^as)", 0, -1, no_names), G_VARIANT_TYPE("(u(ia{sv}av))"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (reply == nullptr) return entries;
  GVariant* layout = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  // Only the top level is collected; the children of a submenu are skipped. Each child comes
  // wrapped in a variant and is unwrapped first.
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    MenuEntry entry;
    GVariant* properties = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &entry.id, &properties, nullptr);
    GVariantDict dict;
    g_variant_dict_init(&dict, properties);
    const gchar* text = nullptr;
    if (g_variant_dict_lookup(&dict, "label", "&s", &text)) entry.label = text;
    // An exporter may leave out properties that have their default value, so each lookup starts
    // from the default and a missing key keeps it.
    gboolean enabled = TRUE;
    if (g_variant_dict_lookup(&dict, "enabled", "b", &enabled)) entry.enabled = enabled;
    if (g_variant_dict_lookup(&dict, "toggle-type", "&s", &text)) entry.toggle_type = text;
    gint state = -1;
    if (g_variant_dict_lookup(&dict, "toggle-state", "i", &state)) entry.toggle_state = state;
    // The label and toggle type were borrowed from `properties` and are copied into the entry by
    // now, so the releases can follow.
    g_variant_dict_clear(&dict);
    g_variant_unref(properties);
    g_variant_unref(child);
    g_variant_unref(boxed);
    entries.push_back(entry);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return entries;
}

// Returns once the exporter has replied or the call has failed; what the click causes in the host
// is seen through Host's lines.
void ItemReader::Click(int id) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, item_.bus_name.c_str(), menu_path_.c_str(), "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (reply != nullptr) g_variant_unref(reply);
}

void ItemReader::AboutToShow() {
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, item_.bus_name.c_str(), menu_path_.c_str(), "com.canonical.dbusmenu", "AboutToShow",
      g_variant_new("(i)", 0), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (reply != nullptr) g_variant_unref(reply);
}

}  // namespace Velarn::Status::Testing
