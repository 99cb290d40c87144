// The panel window on GTK 3 and WebKitGTK 4.1, on X11: the window and its
// page, the page's bridge, the tray icon, the global key grabs, and what
// only GTK knows of the window (its monitor, input shape and focus).
//
// GTK and WebKit are touched only on the GUI thread. Other threads hand
// their work over with g_main_context_invoke and wait for it, except script
// evaluation; every wait ends when the GUI loop has ended.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <X11/Xlib.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zorvik/overlay/gui_host.h"

namespace zorvik::overlay {
namespace {

// The page's bridge: one object of six operations, each a Promise that the
// host resolves with the result or rejects with the error's text.
constexpr const char* BRIDGE_SCRIPT = R"JS((function () {
  if (window.zorvikHost) return;
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zorvikHost;
  if (!handler) return;
  function call(op, args) { return handler.postMessage({ op: op, args: args }); }
  var host = {
    resize: function (width, height) { return call('resize', [width, height]); },
    lock: function () { return call('lock', []); },
    hide: function () { return call('hide', []); },
    quit: function () { return call('quit', []); },
    open_url: function (url) { return call('open_url', [url]); },
    info: function () { return call('info', []); }
  };
  Object.defineProperty(window, 'zorvikHost', { value: Object.freeze(host), writable: false, configurable: false });
})();)JS";

// Added below as a user style sheet, where `!important` wins even over the page's own `!important`
// rules.
constexpr const char* NO_SELECT_CSS = "* { -webkit-user-select: none !important; user-select: none !important; }";

// One piece of work that a thread waits for in `on_gui`. `done` is written and read under the
// host's `mu_`.
struct Job {
  std::function<void()> fn;
  bool done = false;
};

// Owns the window, its web view and the tray icon. The calls come in the order `open`, `create`,
// `run_loop`, on one thread, which becomes the GUI thread. The HostWindow methods wrap their work
// in `on_gui` or `post`, and the signal handlers turn GTK's events into calls on `events_`. Null
// pointers mark what does not exist yet or is gone, so queued work tests them first.
class GtkHost final : public GuiHost {
 public:
  ~GtkHost() override = default;

  // Prepares the process for GTK without making a window. The environment and the backend choice
  // must be in place before gtk_init_check, which reads them as it opens the display. On failure
  // `*error` is filled, so it must not be null.
  bool open(std::string* error) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
      *error = "no X display (DISPLAY is not set); the panel needs X11 or XWayland";
      return false;
    }
    // The last argument 0 keeps a value the user has set; GDK_SCALE below is overwritten whatever
    // it was.
    setenv("NO_AT_BRIDGE", "1", 0);
    // One device pixel per GDK unit: the panel scales itself by Xft.dpi.
    setenv("GDK_SCALE", "1", 1);
    gdk_set_allowed_backends("x11");
    g_set_prgname("murvane");
    if (!gtk_init_check(nullptr, nullptr)) {
      *error = std::string("the X display ") + display + " cannot be opened";
      return false;
    }
    gdk_set_program_class("Murvane");
    // `on_gui` compares against this id, so the thread that calls `open` must be the one that runs
    // the loop.
    gui_thread_ = std::this_thread::get_id();
    return true;
  }

  // -------------------------------------------------------------------------
  // GuiHost

  bool create(const WindowSpec& spec, HostEvents events, std::string* error) override {
    events_ = std::move(events);
    // 96 dpi is scale 1, so 144 gives 1.5; an unknown dpi of 0 counts as 96.
    scale_ = spec.dpi ? spec.dpi / 96.0 : 1.0;

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(window_);
    gtk_window_set_title(win, spec.title.c_str());
    gtk_window_set_decorated(win, FALSE);
    gtk_window_set_keep_above(win, TRUE);
    gtk_window_set_skip_taskbar_hint(win, TRUE);
    gtk_window_set_skip_pager_hint(win, TRUE);
    gtk_window_set_resizable(win, FALSE);
    // The panel takes no keyboard focus, so typing stays with the window the user was in until
    // `set_accept_focus` turns it on.
    gtk_window_set_accept_focus(win, FALSE);
    gtk_window_set_focus_on_map(win, FALSE);

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    WebKitUserScript* script =
        webkit_user_script_new(BRIDGE_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    // The content manager holds its own reference to the script, as it does to the style sheet
    // below, so ours is given up.
    webkit_user_script_unref(script);
    WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(NO_SELECT_CSS, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                              WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
    webkit_user_content_manager_add_style_sheet(ucm, sheet);
    webkit_user_style_sheet_unref(sheet);
    // Connected before the handler is registered, so that no message can arrive without a
    // receiver. The part after the colons limits the signal to this handler's name.
    g_signal_connect(ucm, "script-message-with-reply-received::zorvikHost", G_CALLBACK(on_message), this);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "zorvikHost", nullptr)) {
      *error = "the page bridge could not be registered";
      return false;
    }

    // With no storage directory this stays null and the view uses WebKit's default context.
    WebKitWebContext* context = nullptr;
    if (!spec.storage_dir.empty()) {
      WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
          "base-data-directory", spec.storage_dir.c_str(), "base-cache-directory", spec.storage_dir.c_str(), nullptr);
      context = webkit_web_context_new_with_website_data_manager(data);
      g_object_unref(data);
    }
    GtkWidget* web = context ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm,
                                                        "web-context", context, nullptr))
                             : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, nullptr));
    g_object_unref(ucm);
    web_ = WEBKIT_WEB_VIEW(web);
    WebKitSettings* settings = webkit_web_view_get_settings(web_);
    // With file access off, the page's WebSocket sends "Origin: null" and
    // no file: document reads another.
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    if (const char* c = std::getenv("ZORVIK_PANEL_CONSOLE"); c && *c)
      webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    GdkRGBA bg;
    // A colour that cannot be parsed leaves the view's default background.
    if (gdk_rgba_parse(&bg, spec.background.c_str())) webkit_web_view_set_background_color(web_, &bg);
    // The page keeps its logical size while the window grows with the dpi: at scale 1.5 a 300-wide
    // panel takes 450 device pixels and the page still lays out 300.
    webkit_web_view_set_zoom_level(web_, scale_);
    g_signal_connect(web_, "decide-policy", G_CALLBACK(on_policy), this);

    width_ = spec.width;
    height_ = spec.height;
    gtk_widget_set_size_request(web, px(spec.width), px(spec.height));
    gtk_container_add(GTK_CONTAINER(window_), web);

    g_signal_connect(window_, "map-event", G_CALLBACK(on_map), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    // A null window means the filter sees X events for every window. Grabbed keys are reported on
    // the root window, which has no widget to connect a signal to.
    gdk_window_add_filter(nullptr, on_xevent, this);

    g_signal_connect(web_, "load-failed", G_CALLBACK(on_load_failed), this);
    g_signal_connect(web_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);

    page_uri_ = spec.page_uri;
    notice_html_ = spec.notice_html;
    // The load comes last, when the policy and failure handlers are connected and both texts are
    // stored for `recover`.
    if (spec.page_missing) {
      show_notice();
    } else {
      webkit_web_view_load_uri(web_, spec.page_uri.c_str());
    }
    return true;
  }

  // The built-in notice instead of WebKit's own error page, under the
  // page's address so the navigation rules let it in.
  void show_notice() {
    // Set before the load, so that a failure of the notice itself ends in `recover` at once and
    // does not loop.
    showing_notice_ = true;
    webkit_web_view_load_html(web_, notice_html_.c_str(), page_uri_.c_str());
  }

  // A page that failed to load (or whose web process died) is loaded once
  // more; a second failure shows the notice.
  void recover(const std::string& what) {
    // Two flags decide the step. The first failure sets `reloaded_` and loads the page again, the
    // next one shows the notice, and failures under the notice are ignored. `reloaded_` is not
    // reset after a good load, so the one retry counts for the host's whole life.
    if (showing_notice_) return;
    if (reloaded_) {
      log(HostLog::error, what + "; showing the notice");
      show_notice();
      return;
    }
    reloaded_ = true;
    log(HostLog::warning, what + "; loading it once more");
    webkit_web_view_load_uri(web_, page_uri_.c_str());
  }

  void run_loop() override {
    // Realizing creates the X window without mapping it, so `native_` is known to `before_show`
    // and to other threads before anything appears.
    gtk_widget_realize(window_);
    native_ = gdk_x11_window_get_xid(gtk_widget_get_window(window_));
    try {
      if (events_.before_show) events_.before_show();
    } catch (const std::exception& e) {
      // A failed set-up is only logged; the panel is still shown.
      log(HostLog::error, std::string("panel set-up before showing failed\n") + e.what());
    }
    gtk_widget_show_all(window_);
    gtk_main();
    {
      // Threads that wait in `on_gui` or `wait_shown` test this flag under `mu_`. Setting it and
      // then notifying lets them go, as nothing will run their jobs any more.
      std::lock_guard lk(mu_);
      loop_done_ = true;
    }
    cv_.notify_all();
  }

  // -------------------------------------------------------------------------
  // HostWindow

  WindowId native_id() override { return native_; }

  void hide() override {
    on_gui([this] {
      if (window_) gtk_widget_hide(window_);
    });
  }

  void show() override {
    on_gui([this] {
      if (!window_) return;
      // Mapped again where it stood.
      if (last_x_ != INT32_MIN) gtk_window_move(GTK_WINDOW(window_), last_x_, last_y_);
      gtk_widget_show(window_);
    });
  }

  // Width and height are logical units and are kept unscaled in `width_` and `height_`; GTK gets
  // device pixels.
  void resize(int width, int height) override {
    on_gui([this, width, height] {
      if (!window_) return;
      width_ = width;
      height_ = height;
      // The window is not user-resizable, so GTK sizes it by what its child requests.
      gtk_widget_set_size_request(GTK_WIDGET(web_), px(width), px(height));
      gtk_window_resize(GTK_WINDOW(window_), px(width), px(height));
    });
  }

  // Takes logical units, while `set_location` takes device pixels: at scale 1.5, (100, 40) becomes
  // (150, 60).
  void move(int x, int y) override { set_location(px(x), px(y)); }

  Size outer_size() override {
    Size size;
    on_gui([this, &size] {
      if (!window_) return;
      int w = 0, h = 0;
      gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
      // Right after a resize GTK may still report the old size. Growing from 300 to 400 at scale
      // 1.5, it can say 450 where 600 was asked for, and the larger one is returned.
      size = Size{std::max(w, px(width_)), std::max(h, px(height_))};
    });
    return size;
  }

  // Records the target before moving, so the configure event that follows finds the position
  // unchanged and `on_configure` stays silent.
  void set_location(int x, int y) override {
    on_gui([this, x, y] {
      if (!window_) return;
      // Moves of our own are not reported as the user's.
      last_x_ = x;
      last_y_ = y;
      gtk_window_move(GTK_WINDOW(window_), x, y);
    });
  }

  // Does not wait, and the script's result is dropped; `on_js_done` logs an error. The lambda
  // holds its own copy of the code, since the caller may be gone by then.
  void eval_js(const std::string& code) override {
    post([this, code] {
      if (!web_) return;
      webkit_web_view_evaluate_javascript(web_, code.c_str(), -1, nullptr, nullptr, nullptr, on_js_done, this);
    });
  }

  // False on a timeout or when the loop ended before the window was mapped. `shown_` is never
  // cleared, so hiding the panel later does not make this false. On the GUI thread it would hold
  // up the very loop it waits for.
  bool wait_shown(double seconds) override {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::duration<double>(seconds), [this] { return shown_ || loop_done_; }) && shown_;
  }

  // The window goes off the screen and the loop ends; the process ends
  // right after, so the web view is never torn down under threads that
  // still run.
  void destroy() override {
    on_gui([this] { close_window(); });
  }

  // An empty result means no error, and it is also what comes back when the loop has already ended
  // and nothing was built.
  std::string add_tray(const TraySpec& spec) override {
    std::string error;
    on_gui([this, &spec, &error] { error = build_tray(spec); });
    return error;
  }

  bool tray_embedded() override {
    // The answer stays true when there is no tray icon and when the loop has ended, so false means
    // an icon that exists but sits in no tray.
    bool embedded = true;
    on_gui([this, &embedded] { embedded = !tray_ || gtk_status_icon_is_embedded(tray_); });
    return embedded;
  }

  void remove_tray() override {
    on_gui([this] {
      if (tray_) {
        gtk_status_icon_set_visible(tray_, FALSE);
        g_object_unref(tray_);
        tray_ = nullptr;
      }
      if (menu_) {
        gtk_widget_destroy(menu_);
        menu_ = nullptr;
      }
    });
  }

  // -------------------------------------------------------------------------
  // Our own window

  std::optional<Rect> work_area() override {
    std::optional<Rect> out;
    on_gui([this, &out] {
      if (!window_) return;
      GdkWindow* gw = gtk_widget_get_window(window_);
      GdkDisplay* display = gdk_display_get_default();
      GdkMonitor* m = gw ? gdk_display_get_monitor_at_window(display, gw) : gdk_display_get_primary_monitor(display);
      if (!m) m = gdk_display_get_monitor(display, 0);
      if (!m) return;
      GdkRectangle r;
      gdk_monitor_get_workarea(m, &r);
      out = Rect{r.x, r.y, r.x + r.width, r.y + r.height};
    });
    return out;
  }

  void set_click_through(bool on) override {
    on_gui([this, on] {
      if (!window_) return;
      click_through_ = on;
      // An empty region takes input nowhere, so clicks fall through; a null one removes the shape
      // and the whole window takes input again.
      cairo_region_t* empty = on ? cairo_region_create() : nullptr;
      gtk_widget_input_shape_combine_region(window_, empty);
      if (empty) cairo_region_destroy(empty);
      shape_frame();
    });
  }

  void set_accept_focus(bool on) override {
    on_gui([this, on] {
      if (window_) gtk_window_set_accept_focus(GTK_WINDOW(window_), on);
    });
  }

  void flush() override {
    on_gui([] { gdk_display_flush(gdk_display_get_default()); });
  }

  // -------------------------------------------------------------------------
  // KeyGrabber (GUI thread, on GDK's own connection)

  std::uint32_t keycode_for(std::uint32_t keysym) override {
    return XKeysymToKeycode(xdisplay(), static_cast<KeySym>(keysym));
  }

  // X matches modifiers exactly, so each combination is grabbed four times. Ctrl (4) is grabbed as
  // 4, 6, 20 and 22, and works with Caps Lock or Num Lock on. It succeeds only if all four do.
  bool grab(std::uint32_t mods, std::uint32_t keycode) override {
    GdkDisplay* gd = gdk_display_get_default();
    Display* dpy = xdisplay();
    gdk_x11_display_error_trap_push(gd);
    for (std::uint32_t extra : LOCK_VARIANTS)
      XGrabKey(dpy, static_cast<int>(keycode), mods | extra, DefaultRootWindow(dpy), False, GrabModeAsync,
               GrabModeAsync);
    // Errors arrive asynchronously. Waiting for the server here makes a refusal, such as a key
    // another program holds, fall inside the trap.
    XSync(dpy, False);
    if (gdk_x11_display_error_trap_pop(gd) == 0) return true;
    // Some of the four may have been granted; releasing one that was not does no harm.
    ungrab(mods, keycode);
    return false;
  }

  void ungrab(std::uint32_t mods, std::uint32_t keycode) override {
    GdkDisplay* gd = gdk_display_get_default();
    Display* dpy = xdisplay();
    gdk_x11_display_error_trap_push(gd);
    for (std::uint32_t extra : LOCK_VARIANTS)
      XUngrabKey(dpy, static_cast<int>(keycode), mods | extra, DefaultRootWindow(dpy));
    XSync(dpy, False);
    gdk_x11_display_error_trap_pop_ignored(gd);
  }

 private:
  // No lock key, Caps Lock, Num Lock (commonly Mod2), and both.
  static constexpr std::uint32_t LOCK_VARIANTS[4] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

  static Display* xdisplay() { return GDK_DISPLAY_XDISPLAY(gdk_display_get_default()); }

  // A window manager's frame around the panel would still catch the clicks
  // the panel lets through: it gets the same input shape, whenever the
  // shape changes and whenever the panel is mapped (into a new frame).
  void shape_frame() {
    GdkWindow* frame = frame_window();
    if (!frame) return;
    cairo_region_t* empty = click_through_ ? cairo_region_create() : nullptr;
    GdkDisplay* gd = gdk_display_get_default();
    // The frame belongs to the window manager and can vanish at any moment; without the trap the X
    // error would end the process.
    gdk_x11_display_error_trap_push(gd);
    gdk_window_input_shape_combine_region(frame, empty, 0, 0);
    gdk_x11_display_error_trap_pop_ignored(gd);
    if (empty) cairo_region_destroy(empty);
    // Gives up the reference that `frame_window` handed over.
    g_object_unref(frame);
  }

  // The window manager's frame that holds the panel (the panel's ancestor
  // just below the root), or nullptr with no frame. GUI thread.
  GdkWindow* frame_window() {
    Display* dpy = xdisplay();
    Window w = static_cast<Window>(native_.load());
    if (!w) return nullptr;
    Window frame = 0;
    // Climbs from the panel towards the root, eight levels at most. With panel, A, F and root,
    // `frame` becomes A, then F, and the walk stops since F's parent is the root. A panel directly
    // under the root leaves it 0.
    for (int depth = 0; depth < 8; ++depth) {
      Window root = 0, parent = 0, *kids = nullptr;
      unsigned n = 0;
      if (!XQueryTree(dpy, w, &root, &parent, &kids, &n)) return nullptr;
      if (kids) XFree(kids);
      if (parent == root || !parent) break;
      frame = parent;
      w = parent;
    }
    if (!frame) return nullptr;
    GdkDisplay* gd = gdk_display_get_default();
    gdk_x11_display_error_trap_push(gd);
    GdkWindow* foreign = gdk_x11_window_foreign_new_for_display(gd, frame);
    gdk_x11_display_error_trap_pop_ignored(gd);
    return foreign;
  }
  // Rounds towards zero: 101 at scale 1.5 is 151.5 and gives 151.
  int px(int logical) const { return static_cast<int>(logical * scale_); }

  void log(HostLog level, const std::string& text) {
    if (events_.log) events_.log(level, text);
  }

  // Runs fn on the GUI thread and waits for it (at once when called there;
  // not at all once the loop has ended).
  void on_gui(std::function<void()> fn) {
    // Waiting here on the GUI thread would deadlock, since that same thread has to run the job.
    if (std::this_thread::get_id() == gui_thread_) {
      fn();
      return;
    }
    // Shared by the waiting thread and the queued carrier, so the job outlives whichever lets go
    // first.
    auto job = std::make_shared<Job>();
    job->fn = std::move(fn);
    {
      std::lock_guard lk(mu_);
      // Nothing runs after the loop, so callers see their results as they initialised them.
      if (loop_done_) return;
    }
    struct Carrier {
      GtkHost* host;
      std::shared_ptr<Job> job;
    };
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          auto* c = static_cast<Carrier*>(p);
          c->job->fn();
          {
            // `done` changes under the lock, so the waiter cannot test it as false and then miss
            // the notification.
            std::lock_guard lk(c->host->mu_);
            c->job->done = true;
          }
          // All are woken because threads with different conditions wait on the one variable.
          c->host->cv_.notify_all();
          return G_SOURCE_REMOVE;
        },
        new Carrier{this, job}, [](gpointer p) { delete static_cast<Carrier*>(p); });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return job->done || loop_done_; });
  }

  // Hands fn to the GUI thread without waiting.
  void post(std::function<void()> fn) {
    // The copy on the heap belongs to GLib until the destroy function below deletes it, which
    // happens whether or not the call ran.
    auto* carrier = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        carrier, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }

  std::string build_tray(const TraySpec& spec) {
    GError* err = nullptr;
    GdkPixbuf* image = nullptr;
    // A missing file gives the built-in image. A file that exists but cannot be read is an error,
    // returned before `tray_` or `menu_` is touched.
    if (g_file_test(spec.icon_file.c_str(), G_FILE_TEST_EXISTS)) {
      image = gdk_pixbuf_new_from_file(spec.icon_file.c_str(), &err);
      if (!image) {
        std::string why = spec.icon_file + ": " + (err ? err->message : "unreadable");
        if (err) g_error_free(err);
        return why;
      }
    } else {
      // The built-in image: a square of the panel's accent colour.
      image = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 22, 22);
      // The fill colour is red, green, blue and alpha, a byte each; the last ff makes it opaque.
      gdk_pixbuf_fill(image, 0x5b8cffff);
    }
    tray_ = gtk_status_icon_new_from_pixbuf(image);
    // The icon holds its own reference to the image.
    g_object_unref(image);
    gtk_status_icon_set_tooltip_text(tray_, spec.tooltip.c_str());
    gtk_status_icon_set_title(tray_, spec.tooltip.c_str());
    // No gtk_status_icon_set_name: on an icon already shown it makes the
    // icon's window anew, and GDK then thaws a window it never froze (a
    // Gdk-CRITICAL once the tray maps it). The window's class is the
    // program's own without it.
    menu_ = gtk_menu_new();
    // A new menu has only a floating reference and no parent to take it, so the host claims it
    // here.
    g_object_ref_sink(menu_);
    GtkWidget* show_item = gtk_menu_item_new_with_label(spec.show_text.c_str());
    GtkWidget* quit_item = gtk_menu_item_new_with_label(spec.quit_text.c_str());
    g_signal_connect(show_item, "activate", G_CALLBACK(on_menu_show), this);
    g_signal_connect(quit_item, "activate", G_CALLBACK(on_menu_quit), this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), show_item);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), quit_item);
    gtk_widget_show_all(menu_);
    g_signal_connect(tray_, "activate", G_CALLBACK(on_tray_activate), this);
    g_signal_connect(tray_, "popup-menu", G_CALLBACK(on_tray_menu), this);
    g_signal_connect(tray_, "button-press-event", G_CALLBACK(on_tray_button), this);
    gtk_status_icon_set_visible(tray_, TRUE);
    return {};
  }

  // -------------------------------------------------------------------------
  // Signal handlers (GUI thread).

  static gboolean on_map(GtkWidget*, GdkEvent*, gpointer self) {
    auto* h = static_cast<GtkHost*>(self);
    h->shape_frame();
    {
      std::lock_guard lk(h->mu_);
      h->shown_ = true;
    }
    h->cv_.notify_all();
    return FALSE;
  }

  static gboolean on_configure(GtkWidget* w, GdkEventConfigure*, gpointer self) {
    auto* h = static_cast<GtkHost*>(self);
    int x = 0, y = 0;
    // Asked of GTK and not read from the event, because this position is in the terms
    // gtk_window_move takes and can be compared with `last_x_` and `last_y_`. A change of size
    // alone is not reported.
    gtk_window_get_position(GTK_WINDOW(w), &x, &y);
    if (x != h->last_x_ || y != h->last_y_) {
      h->last_x_ = x;
      h->last_y_ = y;
      if (h->events_.moved) h->events_.moved(x, y);
    }
    return FALSE;
  }

  // Reached from `destroy`, a close request and the widget's own destruction. `closed_` lets only
  // the first through, so `closing` is reported once and the loop is quit once. `closing` runs
  // while the loop still exists.
  void close_window() {
    if (!window_ || closed_) return;
    closed_ = true;
    gtk_widget_hide(window_);
    if (events_.closing) events_.closing();
    gtk_main_quit();
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<GtkHost*>(self)->close_window();
    // TRUE keeps GTK from destroying the window, which is only hidden.
    return TRUE;
  }

  static void on_destroy(GtkWidget*, gpointer self) {
    auto* h = static_cast<GtkHost*>(self);
    h->close_window();
    // Jobs that are still queued find null here and do nothing.
    h->window_ = nullptr;
    h->web_ = nullptr;
  }

  static GdkFilterReturn on_xevent(GdkXEvent* xev, GdkEvent*, gpointer self) {
    auto* h = static_cast<GtkHost*>(self);
    auto* e = static_cast<XEvent*>(xev);
    // The state is passed on raw, so it can include the Caps Lock and Num Lock bits that `grab`
    // added. A key the callback claims goes no further into GTK.
    if ((e->type == KeyPress || e->type == KeyRelease) && h->events_.key &&
        h->events_.key(e->xkey.state, e->xkey.keycode, e->type == KeyPress))
      return GDK_FILTER_REMOVE;
    return GDK_FILTER_CONTINUE;
  }

  static void on_js_done(GObject* view, GAsyncResult* result, gpointer self) {
    GError* err = nullptr;
    JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &err);
    if (v) g_object_unref(v);
    if (err) {
      static_cast<GtkHost*>(self)->log(HostLog::debug, std::string("js calistirilamadi\n") + err->message);
      g_error_free(err);
    }
  }

  // Verdict 0 loads in the view, 1 is a link for outside, and others are refused, as is everything
  // when no rule is set. TRUE tells WebKit the decision is made.
  static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                            gpointer self) {
    auto* h = static_cast<GtkHost*>(self);
    // Responses are left to WebKit's default; the cast below fits only navigation and new-window
    // decisions.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string target = uri ? uri : "";
    const int verdict = h->events_.navigation ? h->events_.navigation(target) : 2;
    if (verdict == 0 && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    // A link goes outside only on a click or a request for a new window. A page that sends itself
    // to a verdict 1 address is just stopped. A new window is never opened here, even at verdict
    // 0.
    const bool asked = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                       webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    if (verdict == 1 && asked && h->events_.open_link) h->events_.open_link(target);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self) {
    auto* h = static_cast<GtkHost*>(self);
    // A load replaced by another, or turned away by the navigation rules,
    // is no failure of the page.
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
      return FALSE;
    }
    h->recover("the panel page did not load (" + std::string(uri ? uri : "") + "): " +
               std::string(error ? error->message : "unknown error"));
    // TRUE keeps WebKit from putting its own error page in the view.
    return TRUE;
  }

  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
    auto* h = static_cast<GtkHost*>(self);
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED           ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "went over its memory limit"
                                                                          : "was ended";
    // The notice died with the process, so the flag is cleared; otherwise `recover` would return
    // at once and leave the view blank.
    h->showing_notice_ = false;
    h->recover(std::string("the panel's web process ") + why);
  }

  // Takes one bridge call from the page, checks who is asking, and passes the operation's name and
  // its arguments as JSON to `events_.bridge`. The answer comes back through a callback, possibly
  // later and from another thread.
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self) {
    auto* h = static_cast<GtkHost*>(self);
    // The message carries no frame: the document now in the view must be
    // ours.
    const char* uri = h->web_ ? webkit_web_view_get_uri(h->web_) : nullptr;
    if (!uri || !h->events_.navigation || h->events_.navigation(uri) != 0 || !jsc_value_is_object(value)) {
      webkit_script_message_reply_return_error_message(reply, "not available to this page");
      return TRUE;
    }
    JSCValue* opv = jsc_value_object_get_property(value, "op");
    JSCValue* argv = jsc_value_object_get_property(value, "args");
    char* op = jsc_value_is_string(opv) ? jsc_value_to_string(opv) : nullptr;
    char* args = jsc_value_is_array(argv) ? jsc_value_to_json(argv, 0) : nullptr;
    const std::string op_text = op ? op : "";
    // Arguments that are not an array count as an empty list.
    const std::string args_text = args ? args : "[]";
    g_free(op);
    g_free(args);
    g_object_unref(opv);
    g_object_unref(argv);
    JSCContext* context = jsc_value_get_context(value);
    // The context is only lent by the value, so it needs a reference to last until the answer. The
    // reply gets one below for the same reason.
    g_object_ref(context);
    // The first context is kept for the process's life: its virtual
    // machine is not torn down and rebuilt between calls (nor torn down
    // while the process ends).
    if (!h->kept_context_) h->kept_context_ = JSC_CONTEXT(g_object_ref(context));
    webkit_script_message_reply_ref(reply);
    // `bridge` must be set, as it is called untested. Its callback has to be called exactly once:
    // the posted job releases both references, and until then the page's Promise stays pending.
    h->events_.bridge(op_text, args_text, [h, context, reply](bool ok, const std::string& text) {
      // The answer may come from another thread, so the reply and the JavaScript values are
      // touched only in the posted job. On success the text must be JSON; on failure it is passed
      // as plain text.
      h->post([context, reply, ok, text] {
        if (ok) {
          JSCValue* v = jsc_value_new_from_json(context, text.c_str());
          webkit_script_message_reply_return_value(reply, v);
          g_object_unref(v);
        } else {
          webkit_script_message_reply_return_error_message(reply, text.c_str());
        }
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
      });
    });
    return TRUE;
  }

  static void on_tray_activate(GtkStatusIcon*, gpointer self) {
    auto* h = static_cast<GtkHost*>(self);
    // Reports 1 for the icon's activation, and the handler below 2 for the middle button.
    if (h->events_.tray_click) h->events_.tray_click(1);
  }
  static gboolean on_tray_button(GtkStatusIcon*, GdkEventButton* e, gpointer self) {
    auto* h = static_cast<GtkHost*>(self);
    if (e->button == 2 && h->events_.tray_click) h->events_.tray_click(2);
    // FALSE lets GTK go on to turn the press into an activation or a menu.
    return FALSE;
  }
  static void on_tray_menu(GtkStatusIcon*, guint, guint, gpointer self) {
    auto* h = static_cast<GtkHost*>(self);
    if (h->menu_) gtk_menu_popup_at_pointer(GTK_MENU(h->menu_), nullptr);
  }
  static void on_menu_show(GtkMenuItem*, gpointer self) {
    auto* h = static_cast<GtkHost*>(self);
    // The menu items are told apart by number: 0 shows the panel, 1 quits.
    if (h->events_.tray_item) h->events_.tray_item(0);
  }
  static void on_menu_quit(GtkMenuItem*, gpointer self) {
    auto* h = static_cast<GtkHost*>(self);
    if (h->events_.tray_item) h->events_.tray_item(1);
  }

  HostEvents events_;
  std::thread::id gui_thread_;
  double scale_ = 1.0;
  GtkWidget* window_ = nullptr;  // GUI thread
  WebKitWebView* web_ = nullptr;
  GtkStatusIcon* tray_ = nullptr;
  GtkWidget* menu_ = nullptr;
  // Atomic because `native_id` is read without going through the GUI thread; 0 until the window is
  // realized.
  std::atomic<WindowId> native_{0};
  // The size last asked for, in logical units, whereas the position below is in device pixels.
  int width_ = 0, height_ = 0;
  int last_x_ = INT32_MIN, last_y_ = INT32_MIN;
  // Guards `shown_`, `loop_done_` and each Job's `done`, which are all waited for on `cv_`.
  std::mutex mu_;
  std::condition_variable cv_;
  bool shown_ = false;
  bool loop_done_ = false;
  bool closed_ = false;         // GUI thread
  bool click_through_ = false;  // GUI thread
  JSCContext* kept_context_ = nullptr;
  std::string page_uri_;        // GUI thread
  std::string notice_html_;     // GUI thread
  bool reloaded_ = false;       // GUI thread
  bool showing_notice_ = false; // GUI thread
};

}  // namespace
}  // namespace zorvik::overlay

// C linkage gives the function a plain symbol name that a run-time lookup can find. It returns a
// host that is opened but has no window yet, and the caller owns it.
extern "C" __attribute__((visibility("default"))) zorvik::overlay::GuiHost* zorvik_panel_host_create(char* error,
                                                                                                   std::size_t size) {
  auto host = std::make_unique<zorvik::overlay::GtkHost>();
  std::string why;
  if (!host->open(&why)) {
    // The text is cut to fit and ends in a zero byte; a null or zero-sized buffer gets none, and
    // the null result alone tells of the failure.
    if (error && size) std::snprintf(error, size, "%s", why.c_str());
    return nullptr;
  }
  return host.release();
}
