// A small application for the plug-in's integration tests: it loads the built plug-in the way the
// application does (dlopen and dlsym by name), runs a GTK main loop and takes one command per line
// on standard input (fields separated by tabs). What the plug-in calls back, and the answers to
// queries, go to standard output, one line each.
#include <dlfcn.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "velarn_status.h"

namespace {

// With VELARN_TEST_GUARD_ICON_SEARCH_PATH set, the icon theme's search path is handed out with an
// unreadable page right after its terminating null, so that a reader that runs past its end ends
// the process at once instead of reading whatever happens to follow it.
bool GuardSearchPath() {
  static const bool guard = std::getenv("VELARN_TEST_GUARD_ICON_SEARCH_PATH") != nullptr;
  return guard;
}

struct Mapping {
  void* base = nullptr;
  std::size_t length = 0;
};
// Each guarded array and the mapping it lies in; made on first use, as the libraries may free
// strings before this program's own globals are made.
struct Guarded {
  std::mutex mutex;
  std::map<gchar**, Mapping> arrays;
};
Guarded& GuardedArrays() {
  static Guarded guarded;
  return guarded;
}

template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" void gtk_icon_theme_get_search_path(GtkIconTheme* theme, gchar** path[], gint* count) {
  using Real = void (*)(GtkIconTheme*, gchar***, gint*);
  static const Real real = Next<Real>("gtk_icon_theme_get_search_path");
  gint elements = 0;
  gchar** strings = nullptr;
  real(theme, path != nullptr ? &strings : nullptr, &elements);
  if (count != nullptr) *count = elements;
  if (path == nullptr) return;
  if (!GuardSearchPath()) {
    *path = strings;
    return;
  }
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t slots = static_cast<std::size_t>(elements) + 1;
  const std::size_t used = (slots * sizeof(gchar*) + page - 1) / page * page;
  void* mapping =
      mmap(nullptr, used + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) std::abort();
  auto* base = static_cast<char*>(mapping);
  if (mprotect(base + used, page, PROT_NONE) != 0) std::abort();
  // The array ends where the unreadable page begins.
  auto** array = reinterpret_cast<gchar**>(base + used) - slots;
  for (std::size_t i = 0; i < slots; ++i) array[i] = strings[i];
  g_free(strings);  // the strings now belong to the guarded array
  {
    Guarded& guarded = GuardedArrays();
    const std::lock_guard lock(guarded.mutex);
    guarded.arrays.emplace(array, Mapping{mapping, used + page});
  }
  *path = array;
}

extern "C" void g_strfreev(gchar** strings) {
  using Real = void (*)(gchar**);
  static const Real real = Next<Real>("g_strfreev");
  Mapping mapping;
  if (GuardSearchPath()) {
    Guarded& guarded = GuardedArrays();
    const std::lock_guard lock(guarded.mutex);
    const auto found = guarded.arrays.find(strings);
    if (found != guarded.arrays.end()) {
      mapping = found->second;
      guarded.arrays.erase(found);
    }
  }
  if (mapping.base == nullptr) {
    real(strings);
    return;
  }
  for (gchar** string = strings; *string != nullptr; ++string) g_free(*string);
  munmap(mapping.base, mapping.length);
}

namespace {

// Taking the types from the header's declarations keeps the pointers in step with it, and decltype
// does not evaluate its operand, so the host needs no link to the plug-in. The member order
// matters, because main fills the struct by position.
struct Api {
  decltype(&VLStatusCreate) create;
  decltype(&VLStatusUpdate) update;
  decltype(&VLStatusRemove) remove;
  decltype(&VLStatusOpen) open;
  decltype(&VLLoginRead) login_read;
  decltype(&VLLoginSave) login_save;
  decltype(&VLLoginFree) login_free;
  decltype(&VLFileSave) file_save;
} api;

std::thread::id main_thread;
std::vector<GtkWidget*> windows;
// Per window: how many times it was reported iconified (the notice the window policy acts on).
std::vector<int> iconify_notices;
// The X server is grabbed, so that the window manager carries out nothing until the next iconify
// notice has been read.
bool holding_window_manager = false;
bool remove_on_quit = false;

// Output to a pipe is buffered in blocks, so without the flush a test would wait for a line still
// held in this process.
void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Added to each callback's line so that a test can check which thread the plug-in called on.
const char* OnMain() { return std::this_thread::get_id() == main_thread ? "main" : "other"; }

// With remove_on_quit set, code 3 removes the item from inside the plug-in's own callback, so the
// plug-in has to survive losing its state while its call is still on the stack.
void OnAction(int code) {
  Say("action\t" + std::to_string(code) + "\t" + OnMain());
  if (code == 3 && remove_on_quit) {
    api.remove();
    Say("removed");
  }
}

// Cancelling reports an empty path, which leaves the middle field empty: "saved", tab, tab,
// "main".
void OnSaved(const char* path) { Say(std::string("saved\t") + path + "\t" + OnMain()); }

// The save panels shown now (GTK's own panels: the session runs without a portal).
std::vector<GtkWidget*> ShownPanels() {
  std::vector<GtkWidget*> shown;
  GList* list = gtk_window_list_toplevels();
  for (GList* node = list; node != nullptr; node = node->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(node->data) && gtk_widget_get_visible(GTK_WIDGET(node->data)))
      shown.push_back(GTK_WIDGET(node->data));
  }
  g_list_free(list);
  return shown;
}

// Ends the process on a missing name, so main never goes on with a partly filled table.
template <typename F>
F Bind(void* library, const char* name) {
  void* symbol = dlsym(library, name);
  if (symbol == nullptr) {
    std::fprintf(stderr, "missing export %s\n", name);
    std::exit(2);
  }
  return reinterpret_cast<F>(symbol);
}

std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream stream(line);
  while (std::getline(stream, field, '\t')) fields.push_back(field);
  // getline yields no last field when the line ends in a tab. "update\t1\ts\t" gives three fields
  // in the loop and the fourth, empty one here; without it the command would not have the four
  // fields Handle asks for.
  if (!line.empty() && line.back() == '\t') fields.emplace_back();
  return fields;
}

std::string WindowLine(std::size_t index) {
  GtkWidget* widget = windows[index];
  if (widget == nullptr) return std::to_string(index) + ":destroyed";
  GtkWindow* window = GTK_WINDOW(widget);
  GdkWindow* gdk = gtk_widget_get_window(widget);
  // The GDK window is null until the widget is realized. The iconified state follows the window
  // manager's reply, so it can lag behind the request.
  const bool iconified =
      gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  std::string line =
      std::to_string(index) + ":" + (gtk_widget_get_visible(widget) ? "shown" : "hidden");
  line += iconified ? ",iconified" : "";
  line += gtk_window_get_skip_taskbar_hint(window) ? ",skip-taskbar" : "";
  return line;
}

// The window manager's side of a window, asked of the X server (each a round trip; the events that
// arrive meanwhile wait for the main loop).
bool Viewable(GtkWidget* widget) {
  GdkWindow* gdk = gtk_widget_get_window(widget);
  if (gdk == nullptr) return false;
  XWindowAttributes attributes{};
  return XGetWindowAttributes(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk), &attributes) != 0 &&
         attributes.map_state == IsViewable;
}

bool IconicAtTheWindowManager(GtkWidget* widget) {
  GdkWindow* gdk = gtk_widget_get_window(widget);
  Display* display = GDK_WINDOW_XDISPLAY(gdk);
  const Atom wm_state = XInternAtom(display, "WM_STATE", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  const bool read = XGetWindowProperty(display, GDK_WINDOW_XID(gdk), wm_state, 0, 2, False,
                                       wm_state, &type, &format, &count, &after, &data) == Success;
  const bool iconic = read && data != nullptr && format == 32 && count >= 1 &&
                      reinterpret_cast<long*>(data)[0] == IconicState;
  if (data != nullptr) XFree(data);
  XWindowAttributes attributes{};
  return iconic && XGetWindowAttributes(display, GDK_WINDOW_XID(gdk), &attributes) != 0 &&
         attributes.map_state == IsUnmapped;
}

// Polls `condition` on the X server without returning to the main loop, for at most a bound: one
// that leaves a window manager starved by a loaded machine a minute to map or iconify a window.
template <typename Condition>
bool HoldsSoon(Condition condition) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void Handle(const std::vector<std::string>& f) {
  const std::string& command = f[0];
  if (command == "create") {
    api.create(OnAction);
    // The menu's exporter shows the menu once from the main loop right after it takes it, which the
    // plug-in reads as an opening; done before the answer, so no test's first click meets it late.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    Say("created");
  } else if (command == "create-null") {
    api.create(nullptr);
    Say("created");
  } else if (command == "update" && f.size() == 4) {
    api.update(std::atoi(f[1].c_str()), f[2].c_str(), f[3].c_str());
    Say("updated");
  } else if (command == "update-null") {
    api.update(1, nullptr, nullptr);
    Say("updated");
  } else if (command == "remove") {
    api.remove();
    Say("removed");
  } else if (command == "open") {
    api.open();
    Say("opened");
  } else if (command == "remove-on-quit") {
    remove_on_quit = true;
    Say("ok");
  } else if (command == "window" && f.size() == 3) {
    // kind: normal, dialog (a dialog-type window) or nofocus (a window that cannot take focus)
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), f[1].c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), 200, 120);
    if (f[2] == "dialog") gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_DIALOG);
    if (f[2] == "nofocus") gtk_window_set_accept_focus(GTK_WINDOW(window), FALSE);
    const std::size_t index = windows.size();
    windows.push_back(window);
    iconify_notices.push_back(0);
    g_signal_connect(
        window, "window-state-event",
        G_CALLBACK(+[](GtkWidget* w, GdkEventWindowState* event, gpointer) -> gboolean {
          const auto iconified = GDK_WINDOW_STATE_ICONIFIED;
          if ((event->changed_mask & iconified) && (event->new_window_state & iconified)) {
            for (std::size_t i = 0; i < windows.size(); ++i) {
              if (windows[i] == w) ++iconify_notices[i];
            }
            if (std::exchange(holding_window_manager, false)) {
              XUngrabServer(GDK_WINDOW_XDISPLAY(gtk_widget_get_window(w)));
              XFlush(GDK_WINDOW_XDISPLAY(gtk_widget_get_window(w)));
            }
          }
          return FALSE;
        }),
        nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer) {
                       for (auto& slot : windows) {
                         if (slot == w) slot = nullptr;
                       }
                     }),
                     nullptr);
    gtk_widget_show_all(window);
    Say("window\t" + std::to_string(index));
  } else if (command == "close" && f.size() == 2) {
    GtkWidget* window = windows[std::stoul(f[1])];
    if (window != nullptr) gtk_window_close(GTK_WINDOW(window));
    Say("closing");
  } else if (command == "hide" && f.size() == 2) {
    GtkWidget* window = windows[std::stoul(f[1])];
    if (window != nullptr) gtk_widget_hide(window);
    Say("hidden");
  } else if (command == "iconify" && f.size() == 2) {
    GtkWidget* window = windows[std::stoul(f[1])];
    if (window != nullptr) gtk_window_iconify(GTK_WINDOW(window));
    Say("iconifying");
  } else if (command == "minimise-open" && f.size() == 2) {
    // The window manager minimises the window and has done so before this process hears of it;
    // then the application's windows are opened at once, and the window manager carries out that
    // Open only after the notice has been read here (as a busy window manager may).
    GtkWidget* window = windows[std::stoul(f[1])];
    GdkWindow* gdk = window != nullptr ? gtk_widget_get_window(window) : nullptr;
    // A timeout names the step the window manager never took.
    if (gdk == nullptr || !HoldsSoon([&] { return Viewable(window); })) {
      Say("minimise-timeout\tnot mapped");
      return;
    }
    Display* display = GDK_WINDOW_XDISPLAY(gdk);
    XIconifyWindow(display, GDK_WINDOW_XID(gdk), DefaultScreen(display));
    if (!HoldsSoon([&] { return IconicAtTheWindowManager(window); })) {
      Say("minimise-timeout\tnot iconic");
      return;
    }
    XGrabServer(display);
    holding_window_manager = true;
    api.open();
    Say("minimised-opened");
  } else if (command == "state" && f.size() == 2) {
    // Shown to the toolkit, iconified to the toolkit, mapped at the X server, iconify notices so
    // far.
    const std::size_t index = std::stoul(f[1]);
    GtkWidget* window = windows[index];
    if (window == nullptr) {
      Say("state\tdestroyed");
      return;
    }
    GdkWindow* gdk = gtk_widget_get_window(window);
    const bool iconified =
        gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    Say("state\t" + std::string(gtk_widget_get_visible(window) ? "shown" : "hidden") + "\t" +
        (iconified ? "iconified" : "normal") + "\t" + (Viewable(window) ? "viewable" : "unmapped") +
        "\t" + std::to_string(iconify_notices[index]));
  } else if (command == "windows") {
    std::string line = "windows";
    for (std::size_t i = 0; i < windows.size(); ++i) line += "\t" + WindowLine(i);
    Say(line);
  } else if (command == "active") {
    std::string line = "active";
    for (std::size_t i = 0; i < windows.size(); ++i) {
      if (windows[i] != nullptr && gtk_window_is_active(GTK_WINDOW(windows[i])))
        line += "\t" + std::to_string(i);
    }
    Say(line);
  } else if (command == "alerts") {
    std::string line = "alerts";
    GList* list = gtk_window_list_toplevels();
    for (GList* node = list; node != nullptr; node = node->next) {
      if (!GTK_IS_MESSAGE_DIALOG(node->data) || !gtk_widget_get_visible(GTK_WIDGET(node->data)))
        continue;
      gchar* text = nullptr;
      gchar* secondary = nullptr;
      g_object_get(node->data, "text", &text, "secondary-text", &secondary, nullptr);
      line += std::string("\t") + (text ? text : "") + "|" + (secondary ? secondary : "") + "|" +
              (gtk_window_get_modal(GTK_WINDOW(node->data)) ? "modal" : "modeless");
      g_free(text);
      g_free(secondary);
    }
    g_list_free(list);
    Say(line);
  } else if (command == "dismiss-alerts") {
    GList* list = gtk_window_list_toplevels();
    for (GList* node = list; node != nullptr; node = node->next) {
      if (GTK_IS_MESSAGE_DIALOG(node->data))
        gtk_dialog_response(GTK_DIALOG(node->data), GTK_RESPONSE_OK);
    }
    g_list_free(list);
    Say("dismissed");
  } else if (command == "save" && f.size() == 2) {
    api.file_save(f[1].c_str(), OnSaved);
    Say("saving");
  } else if (command == "panel") {
    // The name the shown save panel proposes and the folder it shows, or "-" while none is shown.
    std::string line = "panel\t-";
    for (GtkWidget* panel : ShownPanels()) {
      gchar* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(panel));
      gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(panel));
      line = std::string("panel\t") + (name != nullptr ? name : "") + "\t" +
             (folder != nullptr ? folder : "");
      g_free(name);
      g_free(folder);
    }
    Say(line);
  } else if (command == "answer-panel" && f.size() == 2) {
    // Answers every shown save panel as a person does: "save" and "cancel" click its buttons,
    // "escape" is its key, "close" comes from the window manager.
    int answered = 0;
    for (GtkWidget* panel : ShownPanels()) {
      if (f[1] == "save") {
        gtk_dialog_response(GTK_DIALOG(panel), GTK_RESPONSE_ACCEPT);
      } else if (f[1] == "cancel") {
        gtk_dialog_response(GTK_DIALOG(panel), GTK_RESPONSE_CANCEL);
      } else if (f[1] == "escape") {
        g_signal_emit_by_name(panel, "close");
      } else if (f[1] == "close") {
        gtk_window_close(GTK_WINDOW(panel));
      } else {
        continue;
      }
      ++answered;
    }
    Say("answered\t" + std::to_string(answered));
  } else if (command == "save-null-done") {
    api.file_save("x.txt", nullptr);
    Say("saving");
  } else if (command == "save-null-name") {
    api.file_save(nullptr, OnSaved);
    Say("saving");
  } else if (command == "child-sigterm") {
    // What a child started now inherits for the termination signal: its mask of ignored signals.
    FILE* child = popen("sed -n 's/^SigIgn:[[:space:]]*//p' /proc/self/status", "r");
    char mask[64] = {};
    if (child != nullptr) {
      if (std::fgets(mask, sizeof mask, child) == nullptr) mask[0] = '\0';
      pclose(child);
    }
    const unsigned long long ignored = std::strtoull(mask, nullptr, 16);
    Say(std::string("child-sigterm\t") + ((ignored >> (SIGTERM - 1)) & 1 ? "ignored" : "default"));
  } else if (command == "tray-icons") {
    // Icons of the tray's older kind (the status item's fallback where no tray watches for items).
    int icons = 0;
    GList* list = gtk_window_list_toplevels();
    for (GList* node = list; node != nullptr; node = node->next) icons += GTK_IS_PLUG(node->data);
    g_list_free(list);
    Say("tray-icons\t" + std::to_string(icons));
  } else if (command == "pid") {
    Say("pid\t" + std::to_string(getpid()));
  } else if (command == "ping") {
    Say("pong");
  } else if (command == "quit") {
    gtk_main_quit();
  } else {
    Say("unknown\t" + command);
  }
}

// A window mapped just before the process ends can reach the window manager only after the window
// is gone; openbox then keeps a window it can never let go, takes the next process's window of the
// same id for it, and never maps that one. So the host ends only once the window manager has taken
// each shown window (or a minute has passed).
void LetTheWindowManagerCatchUp() {
  GList* list = gtk_window_list_toplevels();
  std::vector<GtkWidget*> shown;
  for (GList* node = list; node != nullptr; node = node->next) {
    GtkWidget* widget = GTK_WIDGET(node->data);
    // A tray icon is embedded by the tray, never managed by the window manager.
    if (gtk_widget_get_visible(widget) && gtk_widget_get_realized(widget) && !GTK_IS_PLUG(widget) &&
        gtk_window_get_window_type(GTK_WINDOW(widget)) == GTK_WINDOW_TOPLEVEL) {
      shown.push_back(widget);
    }
  }
  g_list_free(list);
  if (shown.empty()) return;
  Display* display = GDK_WINDOW_XDISPLAY(gtk_widget_get_window(shown.front()));
  if (std::exchange(holding_window_manager, false)) XUngrabServer(display);
  HoldsSoon([&] {
    return std::all_of(shown.begin(), shown.end(), [](GtkWidget* widget) {
      return Viewable(widget) || IconicAtTheWindowManager(widget);
    });
  });
}

// Handles one line per dispatch, on the main thread, so the plug-in is called in the order of the
// commands.
gboolean OnInput(GIOChannel* channel, GIOCondition condition, gpointer) {
  gchar* raw = nullptr;
  gsize length = 0;
  const GIOStatus status = g_io_channel_read_line(channel, &raw, &length, nullptr, nullptr);
  // A hang-up can arrive while lines are still unread, so it ends the loop only once a read no
  // longer succeeds. Ending at the end of input keeps the host from outliving the test that drives
  // it.
  if (status == G_IO_STATUS_EOF || (status != G_IO_STATUS_NORMAL && (condition & G_IO_HUP) != 0)) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  if (raw == nullptr) return G_SOURCE_CONTINUE;
  std::string line(raw, length);
  g_free(raw);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // Empty lines are dropped here because Handle reads the first field unchecked.
  if (!line.empty()) Handle(Split(line));
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: status_host <plug-in path>\n");
    return 2;
  }
  main_thread = std::this_thread::get_id();
  gtk_init(&argc, &argv);
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  api = {Bind<decltype(api.create)>(library, "VLStatusCreate"),
         Bind<decltype(api.update)>(library, "VLStatusUpdate"),
         Bind<decltype(api.remove)>(library, "VLStatusRemove"),
         Bind<decltype(api.open)>(library, "VLStatusOpen"),
         Bind<decltype(api.login_read)>(library, "VLLoginRead"),
         Bind<decltype(api.login_save)>(library, "VLLoginSave"),
         Bind<decltype(api.login_free)>(library, "VLLoginFree"),
         Bind<decltype(api.file_save)>(library, "VLFileSave")};
  GIOChannel* input = g_io_channel_unix_new(STDIN_FILENO);
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), OnInput, nullptr);
  Say("ready");
  gtk_main();
  LetTheWindowManagerCatchUp();
  g_io_channel_unref(input);
  return 0;
}
