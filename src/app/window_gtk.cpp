// The window: GTK 3 with one WebKitGTK 4.1 web view showing the packed page
// from the "tavolin" URI scheme. The only file that sees GTK.
//
// Threads:
//   GTK main thread  the window, the web view, the message handler, the
//                    dialogs, the clipboard and every evaluate_javascript;
//                    never an operation (they block)
//   worker pool      runs Registry::Call; answers go back to the main
//                    thread through g_idle_add
//   dialogs          a worker asks the main thread to show a native dialog
//                    and waits for the answer
// Events: a 50 ms GLib timer takes the page's subscription and sends one
// batch, with at most one batch in flight; while the page is busy the
// subscription's bound drops the oldest entries.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <atomic>
#include <cstdio>
#include <future>
#include <mutex>

#include "app/app.h"
#include "app/call_envelope.h"
#include "common/guarded.h"
#include "common/handle.h"
#include "common/json.h"

namespace tavolin::app {

namespace {

namespace json = boost::json;

template <class T>
void unrefObject(T* p) {
  g_object_unref(p);
}
template <class T>
using GObjectPtr = UniqueHandle<T, unrefObject<T>>;
using GCharPtr = UniqueHandle<char, g_free>;
using GErrorPtr = UniqueHandle<GError, g_error_free>;

constexpr const char* kScheme = "tavolin";
constexpr const char* kStartURL = "tavolin://app/index.html";
constexpr const char* kHandler = "tavolin";

// GLib hands a source to the main thread under a lock of its own, which
// ThreadSanitizer does not see (GLib is not instrumented): these mark the
// hand-over of `p` for it, and are nothing in other builds.
#if defined(__SANITIZE_THREAD__)
void handOver(void* p) { __tsan_release(p); }
void takeOver(void* p) { __tsan_acquire(p); }
#else
void handOver(void*) {}
void takeOver(void*) {}
#endif

// Runs `fn` once on the GTK main thread.
void onMain(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  handOver(heap);
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        takeOver(p);
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap,
      [](gpointer p) {
        takeOver(p);
        delete static_cast<std::function<void()>*>(p);
      });
}

// One dialog a worker waits for; completed once, by the dialog's answer or
// by the window closing.
struct PendingDialog {
  std::promise<Result<std::string>> promise;
  std::once_flag once;
  void Complete(Result<std::string> r) {
    std::call_once(once, [&] { promise.set_value(std::move(r)); });
  }
};

struct WindowState : std::enable_shared_from_this<WindowState> {
  App& app;
  Registry& reg;
  EventHub& hub;
  WindowOptions opts;
  GtkWidget* window = nullptr;      // owned by GTK's toplevel list
  WebKitWebView* view = nullptr;    // owned by the window
  std::shared_ptr<Subscription> sub;  // main thread only
  bool evalInFlight = false;          // main thread only
  guint timer = 0;
  boost::asio::thread_pool* workers = nullptr;  // the page's calls and the encoding of event batches
  std::atomic<bool> closed{false};
  Guarded<std::vector<std::shared_ptr<PendingDialog>>> dialogs;

  WindowState(App& a, Registry& r, EventHub& h, WindowOptions o) : app(a), reg(r), hub(h), opts(std::move(o)) {}
};

// The running window, for CloseWindow; main thread only.
std::shared_ptr<WindowState> g_state;

class GtkDialogs final : public Dialogs {
 public:
  explicit GtkDialogs(std::shared_ptr<WindowState> s) : s_(std::move(s)) {}

  Result<std::string> SaveFile(const SaveDialog& d) override {
    return ask([d](GtkWindow* parent) {
      GtkFileChooserNative* n =
          gtk_file_chooser_native_new(d.Title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
      gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(n), TRUE);
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(n), d.ProposedName.c_str());
      return n;
    });
  }

  Result<std::string> OpenFile(const OpenDialog& d) override {
    return ask([d](GtkWindow* parent) {
      GtkFileChooserNative* n =
          gtk_file_chooser_native_new(d.Title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
      gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(n), FALSE);
      if (!d.FilterPattern.empty()) {
        GtkFileFilter* f = gtk_file_filter_new();  // the chooser takes it
        gtk_file_filter_set_name(f, d.FilterName.c_str());
        gtk_file_filter_add_pattern(f, d.FilterPattern.c_str());
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(n), f);
      }
      for (const FileFilter& more : d.MoreFilters) {
        GtkFileFilter* f = gtk_file_filter_new();
        gtk_file_filter_set_name(f, more.Name.c_str());
        for (const std::string& p : more.Patterns) gtk_file_filter_add_pattern(f, p.c_str());
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(n), f);
      }
      return n;
    });
  }

 private:
  Result<std::string> ask(std::function<GtkFileChooserNative*(GtkWindow*)> make) {
    auto pending = std::make_shared<PendingDialog>();
    auto future = pending->promise.get_future();
    if (s_->closed) return std::string();
    s_->dialogs.lock()->push_back(pending);
    auto s = s_;
    onMain([s, pending, make] {
      if (s->closed || s->window == nullptr) {
        pending->Complete(std::string());
        return;
      }
      GtkFileChooserNative* n = make(GTK_WINDOW(s->window));
      gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(n), TRUE);
      gtk_file_chooser_set_show_hidden(GTK_FILE_CHOOSER(n), FALSE);
      auto* held = new std::shared_ptr<PendingDialog>(pending);
      g_signal_connect_data(
          n, "response",
          G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer p) {
            auto* pend = static_cast<std::shared_ptr<PendingDialog>*>(p);
            std::string path;
            if (response == GTK_RESPONSE_ACCEPT) {
              GCharPtr name(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d)));
              if (name) path = name.get();
            }
            (*pend)->Complete(std::move(path));
            g_object_unref(d);
          }),
          held, [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<PendingDialog>*>(p); },
          GConnectFlags(0));
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(n));
    });
    Result<std::string> r = future.get();
    auto list = s_->dialogs.lock();
    std::erase(*list, pending);
    return r;
  }

  std::shared_ptr<WindowState> s_;
};

void evaluate(WindowState& s, const std::string& script, GAsyncReadyCallback done, gpointer data) {
  if (s.view == nullptr) return;
  webkit_web_view_evaluate_javascript(s.view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, done, data);
}

void showAbout(WindowState& s) {
  GtkWidget* about = gtk_about_dialog_new();
  GtkAboutDialog* a = GTK_ABOUT_DIALOG(about);
  gtk_about_dialog_set_program_name(a, "Tavolin");
  gtk_about_dialog_set_comments(a, "A scriptable HTTP server workbench.");
#ifdef TAVOLIN_VERSION
  gtk_about_dialog_set_version(a, TAVOLIN_VERSION);
#endif
  gtk_window_set_transient_for(GTK_WINDOW(about), GTK_WINDOW(s.window));
  gtk_window_set_modal(GTK_WINDOW(about), TRUE);
  g_signal_connect(about, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(about);
}

// The page's call `id` (JSON text) settles with `ok` and `value`.
void replyToPage(const std::shared_ptr<WindowState>& s, const std::string& id, bool ok, const json::value& value) {
  std::string script = "window.__tavolinBridge&&window.__tavolinBridge.reply(" + id + "," + (ok ? "true," : "false,") +
                       serializeJSON(value) + ")";
  onMain([s, script = std::move(script)] {
    if (!s->closed) evaluate(*s, script, nullptr, nullptr);
  });
}

// A message from the page: {"kind":"call","id":1,"op":"GetInfo","args":[]},
// {"kind":"subscribe"}, {"kind":"clipboard","text":"..."}, {"kind":"about"}.
// The page's own script sends them, so one that does not read is its bug:
// a call is refused to its promise when it names one, and every other on
// standard error.
void onMessage(const std::shared_ptr<WindowState>& s, boost::asio::thread_pool& workers, std::string_view text) {
  Result<json::value> parsed = parseJSON(text);
  const json::value* kind = parsed ? memberOf(*parsed, "kind") : nullptr;
  if (kind == nullptr || !kind->is_string()) {
    std::fprintf(stderr, "window: bad message: %s\n",
                 parsed ? "\"kind\" must be a string" : parsed.error().message().c_str());
    return;
  }
  const json::value& v = *parsed;
  const json::object& o = v.get_object();
  if (*kind == "subscribe") {
    if (s->sub) s->hub.Unsubscribe(s->sub);
    s->sub = s->hub.Subscribe();
    return;
  }
  if (*kind == "clipboard") {
    const json::value* t = o.if_contains("text");
    if (t != nullptr && t->is_string()) {
      gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), t->get_string().c_str(),
                             static_cast<gint>(t->get_string().size()));
    }
    return;
  }
  if (*kind == "about") {
    showAbout(*s);
    return;
  }
  if (*kind != "call") {
    std::fprintf(stderr, "window: bad message: unknown kind %s\n", json::serialize(*kind).c_str());
    return;
  }
  Result<CallEnvelope> call = readParsedCall(v, CallTransport::kWindow);
  if (!call) {
    if (std::optional<json::value> id = callReplyID(v)) {
      replyToPage(s, json::serialize(*id), false, json::string(call.error().message()));
    } else {
      std::fprintf(stderr, "window: %s\n", call.error().message().c_str());
    }
    return;
  }
  boost::asio::post(workers, [s, call = std::move(*call)] {
    GtkDialogs dialogs(s);
    CallContext ctx{&dialogs};
    // An operation that waits on the network (the composer, replay)
    // answers from the server's threads and gives this worker back at once.
    s->reg.CallAsync(call.Op, call.Args, ctx, [s, op = call.Op, id = call.ID](Result<json::value> r) {
      if (s->opts.onCall) s->opts.onCall(op);
      replyToPage(s, std::to_string(id), r.has_value(), r ? *r : json::value(json::string(r.error().message())));
    });
  });
}

gboolean flushEvents(gpointer p) {
  auto* s = static_cast<WindowState*>(p);
  if (s->closed) {
    s->timer = 0;
    return G_SOURCE_REMOVE;
  }
  if (!s->sub || s->evalInFlight) return G_SOURCE_CONTINUE;
  std::vector<Event> batch = s->sub->Take();
  if (batch.empty()) return G_SOURCE_CONTINUE;
  s->evalInFlight = true;
  // Log entries become JSON on a worker: a batch of large bodies must not
  // hold up the main thread.
  boost::asio::post(*s->workers, [st = s->shared_from_this(), batch = std::move(batch)] {
    std::string script = "window.__tavolinBridge&&window.__tavolinBridge.events(" + EncodeBatch(batch) + ")";
    onMain([st, script = std::move(script)] {
      if (st->closed) return;
      evaluate(
          *st, script,
          [](GObject* view, GAsyncResult* res, gpointer data) {
            GError* raw = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), res, &raw);
            GErrorPtr err(raw);
            if (value != nullptr) g_object_unref(value);
            static_cast<WindowState*>(data)->evalInFlight = false;
          },
          st.get());
    });
  });
  return G_SOURCE_CONTINUE;
}

void serveScheme(WebKitURISchemeRequest* req, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(req);
  const PageFile* f = FindPageFile(path != nullptr ? path : "");
  if (f == nullptr) {
    GErrorPtr err(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path != nullptr ? path : ""));
    webkit_uri_scheme_request_finish_error(req, err.get());
    return;
  }
  // The packed data lives as long as the program: nothing to free.
  GObjectPtr<GInputStream> stream(
      g_memory_input_stream_new_from_data(f->Data.data(), static_cast<gssize>(f->Data.size()), nullptr));
  std::string mime(f->ContentType.substr(0, f->ContentType.find(';')));
  webkit_uri_scheme_request_finish(req, stream.get(), static_cast<gint64>(f->Data.size()), mime.c_str());
}

// Only the packed page may run in this view: it holds the bridge, so a
// foreign page must never load here.
gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  std::string_view u = uri != nullptr ? uri : "";
  if (u.starts_with("tavolin://app/") || u == "about:blank") return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

}  // namespace

Result<int> RunWindow(App& app, Registry& reg, EventHub& hub, const WindowOptions& opts) {
  if (g_state) return fail("the window is already running");
  // The window's WM_CLASS ("tavolin", "Tavolin") and Wayland app id
  // ("tavolin"), which tie it to tavolin.desktop and its icon; without
  // them GTK has no program name to take them from (no argv reaches it).
  g_set_prgname("tavolin");
  gdk_set_program_class("Tavolin");
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot start GTK: no display could be opened");

  auto s = std::make_shared<WindowState>(app, reg, hub, opts);
  boost::asio::thread_pool workers(8);
  s->workers = &workers;

  WebKitWebContext* context = webkit_web_context_get_default();  // not ours to free
  webkit_web_context_register_uri_scheme(context, kScheme, serveScheme, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), kScheme);

  GObjectPtr<WebKitUserContentManager> manager(webkit_user_content_manager_new());
  struct MessageCtx {
    std::shared_ptr<WindowState> s;
    boost::asio::thread_pool* workers;
  };
  auto* mctx = new MessageCtx{s, &workers};
  g_signal_connect_data(
      manager.get(), "script-message-received::tavolin",
      G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* res, gpointer p) {
        auto* m = static_cast<MessageCtx*>(p);
        JSCValue* value = webkit_javascript_result_get_js_value(res);  // owned by res
        if (value == nullptr || !jsc_value_is_string(value)) return;
        GCharPtr text(jsc_value_to_string(value));
        if (text) onMessage(m->s, *m->workers, text.get());
      }),
      mctx, [](gpointer p, GClosure*) { delete static_cast<MessageCtx*>(p); }, GConnectFlags(0));
  if (!webkit_user_content_manager_register_script_message_handler(manager.get(), kHandler)) {
    return fail("cannot register the page's message handler");
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  s->window = window;
  gtk_window_set_title(GTK_WINDOW(window), "Tavolin");
  gtk_window_set_default_size(GTK_WINDOW(window), 1400, 860);
  GdkGeometry geom{};
  geom.min_width = 900;
  geom.min_height = 560;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geom, GDK_HINT_MIN_SIZE);
  GObjectPtr<GtkCssProvider> css(gtk_css_provider_new());
  gtk_css_provider_load_from_data(css.get(), "window { background-color: rgb(24, 25, 28); }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

  GtkWidget* view = webkit_web_view_new_with_user_content_manager(manager.get());
  s->view = WEBKIT_WEB_VIEW(view);
  GdkRGBA bg{24.0 / 255.0, 25.0 / 255.0, 28.0 / 255.0, 1.0};
  webkit_web_view_set_background_color(s->view, &bg);
  g_signal_connect(view, "decide-policy", G_CALLBACK(decidePolicy), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer p) {
                     // A reloaded page subscribes anew; the old queue goes.
                     auto* st = static_cast<WindowState*>(p);
                     if (ev == WEBKIT_LOAD_STARTED && st->sub) {
                       st->hub.Unsubscribe(st->sub);
                       st->sub.reset();
                     }
                   }),
                   s.get());
  gtk_container_add(GTK_CONTAINER(window), view);

  g_signal_connect(window, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* ev, gpointer p) -> gboolean {
                     if (ev->keyval != GDK_KEY_F1) return FALSE;
                     showAbout(*static_cast<WindowState*>(p));
                     return TRUE;
                   }),
                   s.get());
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                     auto* st = static_cast<WindowState*>(p);
                     st->closed = true;
                     st->window = nullptr;
                     st->view = nullptr;
                     gtk_main_quit();
                   }),
                   s.get());

  s->timer = g_timeout_add(static_cast<guint>(EventHub::kBatchInterval.count()), flushEvents, s.get());
  if (opts.closeAfter.count() > 0) {
    g_timeout_add(static_cast<guint>(opts.closeAfter.count()), [](gpointer) -> gboolean {
      CloseWindow();
      return G_SOURCE_REMOVE;
    }, nullptr);
  }

  g_state = s;
  webkit_web_view_load_uri(s->view, kStartURL);
  gtk_widget_show_all(window);
  if (opts.onStarted) onMain(opts.onStarted);

  gtk_main();

  // The window is gone: waiting dialogs are cancelled, running calls end,
  // their answers go nowhere.
  s->closed = true;
  for (auto& d : *s->dialogs.lock()) d->Complete(std::string());
  if (s->timer != 0) g_source_remove(s->timer);
  if (s->sub) hub.Unsubscribe(s->sub);
  s->sub.reset();
  workers.join();
  g_state.reset();
  return 0;
}

void CloseWindow() {
  onMain([] {
    if (g_state && g_state->window != nullptr) gtk_window_close(GTK_WINDOW(g_state->window));
  });
}

}  // namespace tavolin::app

// The entry point of the window module: main looks it up with dlsym.
extern "C" const tavolin::app::WindowAPI* tavolin_window_api() {
  static const tavolin::app::WindowAPI api{&tavolin::app::RunWindow, &tavolin::app::CloseWindow};
  return &api;
}
