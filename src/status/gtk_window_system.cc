#include "status/gtk_window_system.h"

#include "status/x11_event_order.h"

namespace Velarn::Status {
namespace {

constexpr const char* kProxyKey = "velarn-window-proxy";

// The ids of one window's two handlers, stored on the window itself under kProxyKey and freed
// along with it or by RemoveProxy.
struct Proxy {
  gulong delete_handler = 0;
  gulong state_handler = 0;
};

// A handle is the GtkWindow pointer itself and holds no reference, so it is valid only while the
// window lives.
GtkWindow* AsWindow(IWindowSystem::Window window) { return reinterpret_cast<GtkWindow*>(window); }

// Windows of the application proper: top-levels, without the tray's embedded plugs and off-screen
// helpers, which are windows to GTK but never to the user.
bool IsApplicationWindow(GtkWindow* window) {
  GtkWindowType type = GTK_WINDOW_TOPLEVEL;
  g_object_get(window, "type", &type, nullptr);
  // By name: the X11 header that declares plugs defines a macro that clashes with our namespace.
  const GType plug = g_type_from_name("GtkPlug");  // registered only once a plug exists
  // A type id of 0 means that no plug type is registered, so the window cannot be one, and
  // g_type_is_a is not asked about an invalid type.
  const bool is_plug = plug != 0 && g_type_is_a(G_OBJECT_TYPE(window), plug);
  return type == GTK_WINDOW_TOPLEVEL && !is_plug && !GTK_IS_OFFSCREEN_WINDOW(window);
}

}  // namespace

IWindowSystem::Stamp GtkWindowSystem::Now() { return NextRequestSerial(); }

std::vector<IWindowSystem::Window> GtkWindowSystem::Windows() {
  std::vector<Window> windows;
  GList* list = gtk_window_list_toplevels();
  list = g_list_reverse(list);  // creation order
  for (GList* node = list; node != nullptr; node = node->next) {
    auto* window = GTK_WINDOW(node->data);
    if (IsApplicationWindow(window)) windows.push_back(reinterpret_cast<Window>(window));
  }
  // Frees the list nodes only; the windows still belong to GTK.
  g_list_free(list);
  return windows;
}

WindowState GtkWindowSystem::State(Window handle) {
  GtkWindow* window = AsWindow(handle);
  WindowState state;
  state.can_become_key = gtk_window_get_accept_focus(window);
  // Ordinary windows accept focus, are not dialogs and carry the normal type hint, so a utility or
  // splash window does not count.
  state.ordinary = state.can_become_key && !GTK_IS_DIALOG(window) &&
                   gtk_window_get_type_hint(window) == GDK_WINDOW_TYPE_HINT_NORMAL;
  state.visible = gtk_widget_get_visible(GTK_WIDGET(window));
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  // A window that was not realized yet has no GdkWindow and counts as not miniaturized.
  state.miniaturized =
      gdk_window != nullptr && (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  state.has_proxy = g_object_get_data(G_OBJECT(window), kProxyKey) != nullptr;
  return state;
}

void GtkWindowSystem::InstallProxy(Window handle) {
  FollowEventOrder();  // before the first notice a proxy reports
  GtkWindow* window = AsWindow(handle);
  auto* proxy = new Proxy;
  proxy->delete_handler = g_signal_connect(window, "delete-event", G_CALLBACK(OnDelete), this);
  proxy->state_handler =
      g_signal_connect(window, "window-state-event", G_CALLBACK(OnWindowState), this);
  g_object_set_data_full(G_OBJECT(window), kProxyKey, proxy,
                         [](gpointer data) { delete static_cast<Proxy*>(data); });
}

void GtkWindowSystem::RemoveProxy(Window handle) {
  GtkWindow* window = AsWindow(handle);
  auto* proxy = static_cast<Proxy*>(g_object_get_data(G_OBJECT(window), kProxyKey));
  if (proxy == nullptr) return;
  g_signal_handler_disconnect(window, proxy->delete_handler);
  g_signal_handler_disconnect(window, proxy->state_handler);
  // Clearing the key runs the deleter given in InstallProxy, so proxy is dangling from here on;
  // both ids had to be used first.
  g_object_set_data(G_OBJECT(window), kProxyKey, nullptr);
}

void GtkWindowSystem::OrderOut(Window handle) { gtk_widget_hide(GTK_WIDGET(AsWindow(handle))); }

// This is a request to the window manager, so State reports the change only once the matching
// window-state event has arrived.
void GtkWindowSystem::Miniaturize(Window handle) { gtk_window_iconify(AsWindow(handle)); }

void GtkWindowSystem::Deminiaturize(Window handle) { gtk_window_deiconify(AsWindow(handle)); }

void GtkWindowSystem::ShowMiniaturized(Window handle) {
  GtkWindow* window = AsWindow(handle);
  // Asked for before the window is mapped, it is mapped iconified.
  gtk_window_iconify(window);
  gtk_widget_show(GTK_WIDGET(window));
}

void GtkWindowSystem::MakeKeyAndOrderFront(Window handle) {
  GtkWindow* window = AsWindow(handle);
  // A window hidden while iconified would otherwise come back iconified.
  gtk_window_deiconify(window);
  gtk_window_present(window);
}

void GtkWindowSystem::SetActivationPolicy(ActivationPolicy policy) {
  policy_ = policy;
  // Reaches only windows that exist now; one created later keeps its own taskbar hint until the
  // next call.
  for (const Window handle : Windows()) {
    if (State(handle).ordinary) {
      gtk_window_set_skip_taskbar_hint(AsWindow(handle), policy == ActivationPolicy::kAccessory);
    }
  }
}

gboolean GtkWindowSystem::OnDelete(GtkWidget* widget, GdkEvent* /*event*/, gpointer self) {
  static_cast<GtkWindowSystem*>(self)->closed_(reinterpret_cast<Window>(widget));
  return TRUE;  // never closed while it has a proxy
}

gboolean GtkWindowSystem::OnWindowState(GtkWidget* widget, GdkEventWindowState* event,
                                        gpointer self) {
  if ((event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) != 0 &&
      (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0) {
    // The toolkit delivers a notice before it reads the next event: the last one read is its
    // source.
    static_cast<GtkWindowSystem*>(self)->iconified_(reinterpret_cast<Window>(widget),
                                                    LastEventSerial());
  }
  return FALSE;
}

}  // namespace Velarn::Status
