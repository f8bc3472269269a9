// The GTK 3 / WebKitGTK 4.1 host.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <string>

#include "host.h"
#include "navigation.h"
#include "platform.h"

namespace marblet {
namespace {

class GtkHost final : public Host {
 public:
  bool build(const AppConfiguration& config, std::string& error) override;
  int run() override;

 private:
  static void serve_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                WebKitPolicyDecisionType type, gpointer);
  static void download_started(WebKitWebContext*, WebKitDownload* download, gpointer);
  static gboolean decide_destination(WebKitDownload* download, gchar* suggested, gpointer);
  static gboolean close_requested(gpointer self);

  const AppConfiguration* config_ = nullptr;
  GtkWidget* window_ = nullptr;
  int status_ = 0;
};

void GtkHost::serve_request(WebKitURISchemeRequest* request, gpointer self) {
  const auto* config = static_cast<GtkHost*>(self)->config_;
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<ServedAsset> served;
  std::string failure = "no such asset";
  try {
    served = serve_asset(*config->assets, config->policy, path ? path : "", secure_random_u64);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!served) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, failure.c_str());
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }

  auto* body = new std::string(std::move(served->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); },
                                             body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
  if (served->content_security_policy) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy",
                                served->content_security_policy->c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean GtkHost::decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // One window only; the page hands external links to the local server.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;

  auto* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  switch (classify_navigation(uri ? uri : "")) {
    case NavigationChoice::stay:
      webkit_policy_decision_use(decision);
      break;
    case NavigationChoice::download:
      // A result link must not replace the page: it is saved instead.
      webkit_policy_decision_download(decision);
      break;
    case NavigationChoice::refuse:
      // Also catches a file dropped outside the drop zone, which the web view
      // would otherwise open in place of the page.
      webkit_policy_decision_ignore(decision);
      break;
  }
  return TRUE;
}

void GtkHost::download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(decide_destination), nullptr);
}

gboolean GtkHost::decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (!folder) folder = g_get_home_dir();
  g_mkdir_with_parents(folder, 0700);
  const auto path = unique_download_path(folder, suggested ? suggested : "",
                                         [](const std::filesystem::path& p) {
                                           std::error_code ec;
                                           return std::filesystem::exists(
                                               std::filesystem::symlink_status(p, ec));
                                         });
  // Overwriting stays off: a file that appears meanwhile fails the download
  // rather than being replaced.
  webkit_download_set_allow_overwrite(download, FALSE);
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (uri) webkit_download_set_destination(download, uri);
  g_free(uri);
  return uri != nullptr;
}

gboolean GtkHost::close_requested(gpointer self) {
  // Asked to end by the session or a terminal: close the window as a user
  // would, so the shutdown step still stops the server.
  auto* host = static_cast<GtkHost*>(self);
  if (host->window_) gtk_window_close(GTK_WINDOW(host->window_));
  return G_SOURCE_CONTINUE;
}

bool GtkHost::build(const AppConfiguration& config, std::string& error) {
  config_ = &config;
  if (!gtk_init_check(nullptr, nullptr)) {
    error = "cannot open the display";
    return false;
  }
  if (config.windows.empty() || !config.assets) {
    error = "the configuration names no window";
    return false;
  }
  const WindowSettings& ws = config.windows.front();

  // The web view keeps cookies, caches and storage (the page's last job) in
  // a folder named by the identifier under the user's data folder.
  WebKitWebContext* context = nullptr;
  const char* data_home = g_get_user_data_dir();
  if (data_home && *data_home) {
    gchar* folder = g_build_filename(data_home, config.identity.identifier.c_str(), nullptr);
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", folder, "base-cache-directory", folder, nullptr);
    context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    g_free(folder);
  } else {
    context = webkit_web_context_new();
  }
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  webkit_web_context_register_uri_scheme(context, std::string(kAssetScheme).c_str(),
                                         serve_request, this, nullptr);
  g_signal_connect(context, "download-started", G_CALLBACK(download_started), this);

  GtkWidget* view = webkit_web_view_new_with_context(context);
  g_object_unref(context);
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_enable_javascript(settings, ws.javascript);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), this);
  // Drag and drop stays with the web view, which hands dropped files to the
  // page's drop zone.

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, ws.title.c_str());
  gtk_window_set_default_size(window, ws.size.width, ws.size.height);
  GdkGeometry hints{};
  hints.min_width = ws.min_size.width;
  hints.min_height = ws.min_size.height;
  int mask = GDK_HINT_MIN_SIZE;
  if (ws.max_size) {
    hints.max_width = ws.max_size->width;
    hints.max_height = ws.max_size->height;
    mask |= GDK_HINT_MAX_SIZE;
  }
  gtk_window_set_geometry_hints(window, nullptr, &hints, static_cast<GdkWindowHints>(mask));
  gtk_window_set_resizable(window, ws.resizable);
  gtk_window_set_decorated(window, ws.decorations);
  gtk_window_set_deletable(window, ws.closable);
  gtk_window_set_keep_above(window, ws.always_on_top);
  gtk_window_set_accept_focus(window, ws.focus);
  if (ws.centered) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  if (config.default_icon) {
    const RgbaIcon& icon = *config.default_icon;
    GBytes* pixels = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                  icon.height, icon.width * 4);
    gtk_window_set_icon(window, pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(pixels);
  }
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     static_cast<GtkHost*>(self)->window_ = nullptr;
                     gtk_main_quit();
                   }),
                   this);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, close_requested, this);

  const std::string start = std::string(kAssetOrigin) + "/" + ws.page;
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), start.c_str());
  if (ws.maximized) gtk_window_maximize(window);
  if (ws.fullscreen) gtk_window_fullscreen(window);
  if (ws.visible) gtk_widget_show_all(window_);
  return true;
}

int GtkHost::run() {
  gtk_main();
  return status_;
}

}  // namespace

std::unique_ptr<Host> create_default_host() { return std::make_unique<GtkHost>(); }

}  // namespace marblet
