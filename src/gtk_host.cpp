// The GTK 3 / WebKitGTK 4.1 host.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <string>

#include <sys/stat.h>

#include "dropped_files.h"
#include "host.h"
#include "navigation.h"
#include "platform.h"

namespace marblet {
namespace {

// Hosts the page in one WebKitGTK view inside one GTK window. It serves the asset scheme, steers
// navigations and downloads, opens native file choosers and completes external file drops itself.
// The static members are the GLib callbacks, and each receives the host through the user-data
// pointer registered in build.
class GtkHost final : public Host {
public:
    bool build(const AppConfiguration &config, std::string &error) override;
    int run() override;

private:
    static void serve_request(WebKitURISchemeRequest *request, gpointer self);
    static gboolean decide_policy(WebKitWebView *, WebKitPolicyDecision *decision,
                                  WebKitPolicyDecisionType type, gpointer);
    static void download_started(WebKitWebContext *, WebKitDownload *download, gpointer);
    static gboolean decide_destination(WebKitDownload *download, gchar *suggested, gpointer);
    static gboolean close_requested(gpointer self);
    static gboolean run_file_chooser(WebKitWebView *view, WebKitFileChooserRequest *request,
                                     gpointer);
    static void show_file_chooser(GObject *view, GAsyncResult *result, gpointer request);
    static void drag_data_received(GtkWidget *view, GdkDragContext *context, gint, gint,
                                   GtkSelectionData *data, guint, guint time, gpointer self);
    static gboolean drag_drop(GtkWidget *view, GdkDragContext *context, gint x, gint y, guint time,
                              gpointer self);
    void track_drag(GdkDragContext *context);
    void deliver_drop(GdkDragContext *context, guint time);
    static bool serve_dropped_file(WebKitURISchemeRequest *request, GtkHost *host,
                                   const char *path);

    // Points at the caller's configuration and is set first in build. The configuration and its
    // asset table must outlive the host, since serve_request reads them on every request.
    const AppConfiguration *config_ = nullptr;
    GtkWidget *window_ = nullptr;
    GtkWidget *view_ = nullptr;
    int status_ = 0;

    // The drag in progress over the web view and the files it carries.
    GdkDragContext *drag_ = nullptr;
    // True once a text/uri-list payload for drag_ has arrived, whether the web view asked for it
    // during the motion or drag_drop requested it.
    bool drag_data_seen_ = false;
    // Set by drag_drop when it had to request the data itself, so drag_data_received knows the
    // next payload completes the drop and must not reach the web view.
    bool drop_waiting_ = false;
    // The regular files parsed from the latest payload. deliver_drop copies them into dropped_, so
    // resetting this later leaves the registered files intact.
    std::vector<DroppedFile> drag_files_;
    // Widget coordinates of the drop, passed on as the event's clientX and clientY.
    int drop_x_ = 0, drop_y_ = 0;
    // Filled by deliver_drop and emptied by serve_dropped_file as the page fetches each file.
    DroppedFileRegistry dropped_;
};

// Converts a URI list into local regular files, skipping URIs with no local filename and anything
// that is not a regular file, such as a directory. The MIME type is guessed from the display name
// alone. application/octet-stream is stored as empty, so the page gets no type rather than a
// generic one.
std::vector<DroppedFile> regular_files(gchar **uris) {
    std::vector<DroppedFile> files;
    for (gchar **uri = uris; uri && *uri; ++uri) {
        gchar *path = g_filename_from_uri(*uri, nullptr, nullptr);
        if (!path) continue;
        struct stat st;
        if (stat(path, &st) == 0 && S_ISREG(st.st_mode)) {
            DroppedFile file;
            file.path = path;
            gchar *name = g_filename_display_basename(path);
            file.name = name;
            g_free(name);
            gchar *type = g_content_type_guess(file.name.c_str(), nullptr, 0, nullptr);
            gchar *mime = type ? g_content_type_get_mime_type(type) : nullptr;
            if (mime && std::string_view(mime) != "application/octet-stream") file.mime_type = mime;
            g_free(mime);
            g_free(type);
            // Whole milliseconds: tv_sec 1 and tv_nsec 500000000 give 1500.
            file.last_modified_ms =
                static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
            files.push_back(std::move(file));
        }
        g_free(path);
    }
    return files;
}

// Checks the offered targets without fetching any data, so drag_drop can leave text and link drags
// to the web view at once.
bool offers_uri_list(GdkDragContext *context) {
    const GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
    for (GList *t = gdk_drag_context_list_targets(context); t; t = t->next) {
        if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
    }
    return false;
}

// Resets the per-drag state whenever a different drag context appears and holds a reference on it
// while it is tracked. Repeated calls for the same drag keep the data already seen.
void GtkHost::track_drag(GdkDragContext *context) {
    if (drag_ == context) return;
    if (drag_) g_object_unref(drag_);
    drag_ = GDK_DRAG_CONTEXT(g_object_ref(context));
    drag_data_seen_ = false;
    drop_waiting_ = false;
    drag_files_.clear();
}

// Runs for every uri-list payload delivered to the view, both those the web view asks for while
// the pointer moves and the one drag_drop requests. It always records the files. Only when a drop
// is waiting does it finish the drop and stop the signal, so the web view never handles that
// payload too.
void GtkHost::drag_data_received(GtkWidget *view, GdkDragContext *context, gint, gint,
                                 GtkSelectionData *data, guint, guint time, gpointer self) {
    auto *host = static_cast<GtkHost *>(self);
    if (gtk_drag_get_source_widget(context)) return;  // from inside this window: see drag_drop
    if (gtk_selection_data_get_target(data) != gdk_atom_intern_static_string("text/uri-list"))
        return;
    host->track_drag(context);
    gchar **uris = gtk_selection_data_get_uris(data);
    host->drag_files_ = regular_files(uris);
    g_strfreev(uris);
    host->drag_data_seen_ = true;
    if (host->drop_waiting_) {
        // The data we asked for at the drop: ours, not the web view's.
        g_signal_stop_emission_by_name(view, "drag-data-received");
        host->drop_waiting_ = false;
        // A drop that yields no regular file, for example one carrying only remote URLs, is
        // reported as failed to the drag source.
        if (host->drag_files_.empty()) {
            gtk_drag_finish(context, FALSE, FALSE, time);
        } else {
            host->deliver_drop(context, time);
        }
    }
}

// Returning TRUE claims the drop for the host; FALSE leaves it to the web view's usual handling.
gboolean GtkHost::drag_drop(GtkWidget *view, GdkDragContext *context, gint x, gint y, guint time,
                            gpointer self) {
    auto *host = static_cast<GtkHost *>(self);
    // A drag that started in the page carries a list the page wrote itself:
    // reading the files it names would give the page any file on disk.
    if (gtk_drag_get_source_widget(context)) return FALSE;
    if (!offers_uri_list(context)) return FALSE;  // text and the like: the web view's
    host->track_drag(context);
    host->drop_x_ = x;
    host->drop_y_ = y;
    // The data may already be here from the web view's own request during the motion; the drop can
    // then finish without another round trip.
    if (host->drag_data_seen_) {
        if (host->drag_files_.empty()) return FALSE;  // links, not files
        host->deliver_drop(context, time);
        return TRUE;
    }
    // Otherwise the drop completes in drag_data_received once the requested payload arrives.
    host->drop_waiting_ = true;
    gtk_drag_get_data(view, context, gdk_atom_intern_static_string("text/uri-list"), time);
    return TRUE;
}

// Reports success to the source before the page gets the files, then drops any earlier drop's
// unfetched entries. Each item's file pointer refers into drag_files_, which stays unchanged while
// the script is built. The registry holds its own copies, so the later fetches do not depend on
// drag_files_.
void GtkHost::deliver_drop(GdkDragContext *context, guint time) {
    gtk_drag_finish(context, TRUE, FALSE, time);
    dropped_.clear();
    std::vector<DropItem> items;
    for (const auto &file : drag_files_) {
        items.push_back({dropped_.add(file, secure_random_u64), &file});
    }
    const std::string script = drop_event_script(drop_x_, drop_y_, items);
    // The result is not awaited; the script runs and fetches the one-time URLs on its own.
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view_), script.c_str(), -1, nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

// Returns false only when the path lacks the dropped prefix, so only such requests fall through to
// the assets. Any prefixed path is answered here, with the file or with a not-found error. A
// second fetch of the same path gets the error, since take removed the entry.
bool GtkHost::serve_dropped_file(WebKitURISchemeRequest *request, GtkHost *host, const char *path) {
    if (!g_str_has_prefix(path, std::string(kDroppedPathPrefix).c_str())) return false;
    auto file = host->dropped_.take(path);
    GFileInputStream *stream = nullptr;
    GError *err = nullptr;
    struct stat st;
    // stat supplies the response length. A file deleted or unreadable since the drop ends as an
    // error rather than as an empty body.
    if (file && stat(file->path.c_str(), &st) == 0) {
        GFile *gfile = g_file_new_for_path(file->path.c_str());
        stream = g_file_read(gfile, nullptr, &err);
        g_object_unref(gfile);
    }
    if (!stream) {
        // An error set by g_file_read is reported as it is; only when none was set is a not-found
        // error made.
        if (!err)
            err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such dropped file");
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
        return true;
    }
    WebKitURISchemeResponse *response =
        webkit_uri_scheme_response_new(G_INPUT_STREAM(stream), static_cast<gint64>(st.st_size));
    // The user's bytes, never a document of the asset origin: not typed by
    // their name, not sniffed, and sandboxed should anything open them.
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, "application/octet-stream");
    SoupMessageHeaders *headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", "application/octet-stream");
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Content-Security-Policy", "sandbox");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    return true;
}

// Answers every request on the asset scheme. Dropped-file paths are tried first, and everything
// else goes through serve_asset. Its exceptions, such as a damaged embedded stream, become the
// error text instead of escaping into WebKit's C callback.
void GtkHost::serve_request(WebKitURISchemeRequest *request, gpointer self) {
    auto *host = static_cast<GtkHost *>(self);
    const auto *config = host->config_;
    const char *path = webkit_uri_scheme_request_get_path(request);
    if (path && serve_dropped_file(request, host, path)) return;
    std::optional<ServedAsset> served;
    std::string failure = "no such asset";
    try {
        // A null path is passed on as empty, which serve_asset maps to index.html.
        served = serve_asset(*config->assets, config->policy, path ? path : "", secure_random_u64);
    } catch (const std::exception &e) {
        failure = e.what();
    }
    // Only a table lacking /index.html, or a failed decode, reaches this not-found error.
    if (!served) {
        GError *err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, failure.c_str());
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
        return;
    }

    // The body moves to the heap and is freed by the GBytes free function, so the bytes stay valid
    // for as long as the stream holds them, with no copy.
    auto *body = new std::string(std::move(served->body));
    GBytes *bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::string *>(p); }, body);
    GInputStream *stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse *response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
    // Also as header fields, so that the page's own requests can read them.
    SoupMessageHeaders *headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
    if (served->content_security_policy) {
        soup_message_headers_append(headers, "Content-Security-Policy",
                                    served->content_security_policy->c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    // Only this function's own references are dropped here, after the request has been finished
    // with the response.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Decides new-window requests and navigations; any other decision type returns FALSE, so WebKit
// applies its default.
gboolean GtkHost::decide_policy(WebKitWebView *, WebKitPolicyDecision *decision,
                                WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // One window only; the page hands external links to the local server.
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;

    auto *action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char *uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // A missing URI is classified as an empty string rather than skipped.
    switch (classify_navigation(uri ? uri : "")) {
        case NavigationChoice::stay: webkit_policy_decision_use(decision); break;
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

// Every download, including navigations turned into downloads by decide_policy, gets its
// destination from decide_destination.
void GtkHost::download_started(WebKitWebContext *, WebKitDownload *download, gpointer) {
    g_signal_connect(download, "decide-destination", G_CALLBACK(decide_destination), nullptr);
}

// Places the download in the user's download folder, or the home folder when none is set, creating
// it with owner-only permissions if it is absent. The predicate passed to unique_download_path
// uses symlink_status, so even a dangling symlink counts as a taken name. TRUE reports that a
// destination was set.
gboolean GtkHost::decide_destination(WebKitDownload *download, gchar *suggested, gpointer) {
    const char *folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    if (!folder) folder = g_get_home_dir();
    g_mkdir_with_parents(folder, 0700);
    const auto path = unique_download_path(
        folder, suggested ? suggested : "", [](const std::filesystem::path &p) {
            std::error_code ec;
            return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
        });
    // Overwriting stays off: a file that appears meanwhile fails the download
    // rather than being replaced.
    webkit_download_set_allow_overwrite(download, FALSE);
    gchar *uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    // When the path cannot be turned into a URI, no destination is set and the function returns
    // FALSE.
    if (uri) webkit_download_set_destination(download, uri);
    g_free(uri);
    return uri != nullptr;
}

// The accept attribute of the file input the page last clicked, kept in a
// script world of the shell's own, apart from the page's scripts: the web
// view hands the chooser only MIME types, never the input's extensions.
constexpr const char *kHostWorld = "marblet-host";
// Listens in the capture phase, so the accept value is recorded before the page's own click
// handlers act on the event.
constexpr const char *kAcceptWatch =
    "document.addEventListener('click', function (e) {\n"
    "  var t = e.target;\n"
    "  if (t instanceof HTMLInputElement && t.type === 'file') window.marbletAccept = t.accept;\n"
    "}, true);\n";
// Reads the stored value and resets it, so a later chooser opened without a click on a file input
// does not reuse an old accept list; a missing value becomes an empty string.
constexpr const char *kAcceptTake =
    "(function () { var a = window.marbletAccept; window.marbletAccept = ''; return a || ''; })()";

// Keeps a reference on the request because it is answered only after the accept script and the
// dialog finish. Returns TRUE so WebKit shows no chooser of its own.
gboolean GtkHost::run_file_chooser(WebKitWebView *view, WebKitFileChooserRequest *request,
                                   gpointer) {
    g_object_ref(request);
    webkit_web_view_evaluate_javascript(view, kAcceptTake, -1, kHostWorld, nullptr, nullptr,
                                        show_file_chooser, request);
    return TRUE;
}

void GtkHost::show_file_chooser(GObject *view, GAsyncResult *result, gpointer data) {
    auto *request = static_cast<WebKitFileChooserRequest *>(data);
    std::string accept;
    // A failed or non-string evaluation leaves accept empty, which adds no filter and lets the
    // chooser show all files.
    if (JSCValue *value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr)) {
        if (jsc_value_is_string(value)) {
            gchar *text = jsc_value_to_string(value);
            accept = text;
            g_free(text);
        }
        g_object_unref(value);
    }
    const bool multiple = webkit_file_chooser_request_get_select_multiple(request);
    GtkWidget *top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    // A native chooser, parented to the view's toplevel when that is a window.
    GtkFileChooserNative *chooser =
        gtk_file_chooser_native_new("选择文件", GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr,
                                    GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    GtkFileChooser *files = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_select_multiple(files, multiple);
    // When accept_filter yields nothing, the chooser keeps its default of showing all files.
    const AcceptFilter accepted = accept_filter(accept);
    if (!accepted.empty()) {
        // The input's own filter first, so that it applies at once; all
        // files beside it, as desktop choosers offer.
        GtkFileFilter *own = gtk_file_filter_new();
        gtk_file_filter_set_name(own, accepted.name.c_str());
        for (const auto &pattern : accepted.patterns)
            gtk_file_filter_add_pattern(own, pattern.c_str());
        for (const auto &type : accepted.mime_types)
            gtk_file_filter_add_mime_type(own, type.c_str());
        gtk_file_chooser_add_filter(files, own);
        GtkFileFilter *all = gtk_file_filter_new();
        gtk_file_filter_set_name(all, "所有文件");
        gtk_file_filter_add_pattern(all, "*");
        gtk_file_chooser_add_filter(files, all);
        gtk_file_chooser_set_filter(files, own);
    }
    // Answered when the user is done; the request stays with the chooser till then.
    g_object_set_data_full(G_OBJECT(chooser), "request", request, g_object_unref);
    // The handler answers the request exactly once, with the chosen filenames or a cancel, and
    // then drops the chooser. The chooser's data destructor then releases the request reference
    // taken in run_file_chooser.
    g_signal_connect(
        chooser, "response", G_CALLBACK(+[](GtkNativeDialog *dialog, gint response, gpointer) {
            auto *req = static_cast<WebKitFileChooserRequest *>(
                g_object_get_data(G_OBJECT(dialog), "request"));
            if (response == GTK_RESPONSE_ACCEPT) {
                GSList *chosen = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
                std::vector<gchar *> paths;
                for (GSList *item = chosen; item; item = item->next)
                    paths.push_back(static_cast<gchar *>(item->data));
                // The filename array handed to WebKit must end with a null pointer.
                paths.push_back(nullptr);
                webkit_file_chooser_request_select_files(req, paths.data());
                // The filename strings are freed only after WebKit has been given them.
                g_slist_free_full(chosen, g_free);
            } else {
                webkit_file_chooser_request_cancel(req);
            }
            g_object_unref(dialog);
        }),
        nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

gboolean GtkHost::close_requested(gpointer self) {
    // Asked to end by the session or a terminal: close the window as a user
    // would, so the shutdown step still stops the server.
    auto *host = static_cast<GtkHost *>(self);
    // window_ is null after destroy, so a late signal does nothing.
    if (host->window_) gtk_window_close(GTK_WINDOW(host->window_));
    // Keeping the source installed lets every later signal close the window too, if the first one
    // did not end the program.
    return G_SOURCE_CONTINUE;
}

// Must run before run. Fails with a message when the display cannot be opened or when the
// configuration has no window or asset table; only the first window's settings are used.
bool GtkHost::build(const AppConfiguration &config, std::string &error) {
    config_ = &config;
    if (!gtk_init_check(nullptr, nullptr)) {
        error = "cannot open the display";
        return false;
    }
    if (config.windows.empty() || !config.assets) {
        error = "the configuration names no window";
        return false;
    }
    const WindowSettings &ws = config.windows.front();

    // The web view keeps cookies, caches and storage (the page's last job) in
    // a folder named by the identifier under the user's data folder.
    WebKitWebContext *context = nullptr;
    const char *data_home = g_get_user_data_dir();
    // With no user data folder, the context keeps WebKit's default storage locations.
    if (data_home && *data_home) {
        // Data and cache share one folder, for example the user data folder joined with the
        // identifier.
        gchar *folder = g_build_filename(data_home, config.identity.identifier.c_str(), nullptr);
        WebKitWebsiteDataManager *manager = webkit_website_data_manager_new(
            "base-data-directory", folder, "base-cache-directory", folder, nullptr);
        context = webkit_web_context_new_with_website_data_manager(manager);
        g_object_unref(manager);
        g_free(folder);
    } else {
        context = webkit_web_context_new();
    }
    // serve_request receives this host as user data, so the host must outlive the context.
    webkit_web_context_set_sandbox_enabled(context, TRUE);
    webkit_web_context_register_uri_scheme(context, std::string(kAssetScheme).c_str(),
                                           serve_request, this, nullptr);
    g_signal_connect(context, "download-started", G_CALLBACK(download_started), this);

    GtkWidget *view = webkit_web_view_new_with_context(context);
    // The view holds the context from here on, so this function's reference is no longer needed.
    g_object_unref(context);
    WebKitSettings *settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
    webkit_settings_set_enable_javascript(settings, ws.javascript);
    // Together with decide_policy ignoring new-window actions, this keeps the page in its single
    // window.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // The page is a plain form: painted without the GPU compositor it shows up
    // sooner (about 1 s sooner where there is no GPU) and never blanks for a
    // frame while the view switches into compositing.
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), this);
    g_signal_connect(view, "run-file-chooser", G_CALLBACK(run_file_chooser), this);
    WebKitUserContentManager *content =
        webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(view));
    // Injected at document start into the top frame, in the host's world, so every page load gets
    // the click watcher before its own scripts run.
    WebKitUserScript *watch = webkit_user_script_new_for_world(
        kAcceptWatch, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kHostWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, watch);
    webkit_user_script_unref(watch);
    // Drags stay with the web view, so the page sees them enter and move over
    // its drop zone; a drop of files is completed by the host (see
    // dropped_files.h), since the web view would hand the page no file.
    view_ = view;
    // Both signals run their class handlers last, so these handlers come before the web view's
    // own. drag_drop returning TRUE and drag_data_received stopping emission keep a file drop from
    // the web view.
    g_signal_connect(view, "drag-data-received", G_CALLBACK(drag_data_received), this);
    g_signal_connect(view, "drag-drop", G_CALLBACK(drag_drop), this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow *window = GTK_WINDOW(window_);
    gtk_window_set_title(window, ws.title.c_str());
    gtk_window_set_default_size(window, ws.size.width, ws.size.height);
    // The minimum size always applies; a maximum applies only when one is configured.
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
    // Without a loaded icon, the window keeps the desktop's default.
    if (config.default_icon) {
        const RgbaIcon &icon = *config.default_icon;
        GBytes *pixels = g_bytes_new(icon.rgba.data(), icon.rgba.size());
        // Packed RGBA with 8 bits per channel and alpha, so each row is width * 4 bytes.
        GdkPixbuf *pixbuf = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8,
                                                      icon.width, icon.height, icon.width * 4);
        gtk_window_set_icon(window, pixbuf);
        g_object_unref(pixbuf);
        g_bytes_unref(pixels);
    }
    gtk_container_add(GTK_CONTAINER(window), view);
    // Clearing window_ first keeps close_requested from touching a destroyed window; quitting the
    // loop makes run return.
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget *, gpointer self) {
                         static_cast<GtkHost *>(self)->window_ = nullptr;
                         gtk_main_quit();
                     }),
                     this);
    // Handled on the main loop rather than in a raw signal handler, so close_requested may call
    // GTK.
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, close_requested, this);

    // With the default page this loads kAssetOrigin followed by /index.html, which serve_request
    // answers.
    const std::string start = std::string(kAssetOrigin) + "/" + ws.page;
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), start.c_str());
    if (ws.maximized) gtk_window_maximize(window);
    if (ws.fullscreen) gtk_window_fullscreen(window);
    if (ws.visible) gtk_widget_show_all(window_);
    return true;
}

// Blocks in the GTK main loop until the window's destroy handler quits it.
int GtkHost::run() {
    gtk_main();
    return status_;
}

}  // namespace

// Creates the GTK host as this platform's default host.
std::unique_ptr<Host> create_default_host() { return std::make_unique<GtkHost>(); }

}  // namespace marblet
