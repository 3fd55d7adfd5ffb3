/* The floor of any WebKitGTK application, for the application benchmark's memory comparison: one window of
 * the application's size with a web view showing a trivial page, its data ephemeral and its web process
 * sandboxed as the application's. With --no-acceleration it also draws without accelerated compositing, as
 * the application does. Prints "ready" once the page has loaded; ends on SIGTERM. */
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <webkit2/webkit2.h>

static void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  (void)view;
  (void)data;
  if (event == WEBKIT_LOAD_FINISHED) {
    puts("ready");
    fflush(stdout);
  }
}

static gboolean on_term(gpointer data) {
  gtk_main_quit();
  (void)data;
  return G_SOURCE_REMOVE;
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1180, 760);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  if (argc > 1 && g_strcmp0(argv[1], "--no-acceleration") == 0) {
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), NULL);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><title>t</title><p>A trivial page.</p>", NULL);
  gtk_widget_show_all(window);
  g_unix_signal_add(SIGTERM, on_term, NULL);
  gtk_main();
  gtk_widget_destroy(window);
  g_object_unref(context);
  return 0;
}
