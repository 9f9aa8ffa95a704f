#include "platform/tray.h"

#include <dlfcn.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/text.h"

namespace tv::platform {

namespace {

constexpr size_t kTitleUnits = 127;
constexpr const char* kIconName = "application-x-executable";
constexpr const char* kOpenLabel = "Mở TellVane";
constexpr const char* kVersionLabel = "Cập nhật / phiên bản";
constexpr const char* kQuitLabel = "Thoát hoàn toàn";
constexpr const char* kQuitQuestion = "Thoát TellVane và dừng các phiên agent đang mở?";
constexpr const char* kBoxTitle = "TellVane";

// Values of the C enumerations used below.
constexpr int kDialogModal = 1;          // GTK_DIALOG_MODAL
constexpr int kMessageQuestion = 2;      // GTK_MESSAGE_QUESTION
constexpr int kButtonsYesNo = 4;         // GTK_BUTTONS_YES_NO
constexpr int kResponseYes = -8;         // GTK_RESPONSE_YES
constexpr int kResponseNo = -9;          // GTK_RESPONSE_NO
constexpr int kCategoryApplication = 0;  // APP_INDICATOR_CATEGORY_APPLICATION_STATUS
constexpr int kStatusActive = 1;         // APP_INDICATOR_STATUS_ACTIVE
constexpr int kLogLevelCritical = 1 << 3; // G_LOG_LEVEL_CRITICAL
constexpr int kLogLevelMessage = 1 << 5; // G_LOG_LEVEL_MESSAGE

// How many times a tray builds its item again after the indicator library
// lost it (see onGioCritical); past that the item is left as it is.
constexpr int kMaxItemRebuilds = 8;

using GCallback = void (*)();
using GSourceFunc = int (*)(void*);
using GLogFunc = void (*)(const char*, int, const char*, void*);

// The entry points of GLib, GTK 3 and the indicator library the tray calls,
// as their C interfaces declare them. GLib's and GObject's are found through
// GTK's handle (they are among its dependencies).
struct TrayApi {
  void (*disable_setlocale)();
  int (*init_check)(int*, char***);
  void (*main)();
  void (*main_quit)();
  void* (*menu_new)();
  void* (*menu_item_new_with_label)(const char*);
  void (*menu_shell_append)(void*, void*);
  void (*widget_show)(void*);
  void (*widget_destroy)(void*);
  void* (*message_dialog_new)(void*, int, int, int, const char*, ...);
  void (*window_set_title)(void*, const char*);
  void (*window_present)(void*);
  void (*dialog_set_default_response)(void*, int);
  unsigned long (*signal_connect_data)(void*, const char*, GCallback, void*, void*, int);
  unsigned (*idle_add)(GSourceFunc, void*);
  int (*source_remove)(unsigned);
  unsigned (*log_set_handler)(const char*, int, GLogFunc, void*);
  void (*log_default_handler)(const char*, int, const char*, void*);
  void* (*object_ref_sink)(void*);
  void (*object_unref)(void*);
  void (*object_run_dispose)(void*);
  void* (*indicator_new)(const char*, const char*, int);
  void (*indicator_set_status)(void*, int);
  void (*indicator_set_title)(void*, const char*);
  void (*indicator_set_menu)(void*, void*);
  void (*indicator_set_secondary_activate_target)(void*, void*);
};

template <class F>
void bindSymbol(void* handle, const char* name, F& fn, std::string& missing) {
  fn = reinterpret_cast<F>(::dlsym(handle, name));
  if (fn == nullptr && missing.empty()) missing = name;
}

Result<const TrayApi*> loadTrayApi(const TrayLibraries& libs) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<TrayApi>> loaded;
  std::lock_guard lk(mu);
  std::string key = std::string(libs.gtk) + "\n" + libs.indicator;
  if (auto it = loaded.find(key); it != loaded.end()) return it->second.get();
  // Opened libraries stay loaded: GTK cannot be unloaded once it ran.
  void* gtk = ::dlopen(libs.gtk, RTLD_NOW | RTLD_LOCAL);
  if (gtk == nullptr) return fail(errorf("load tray library: {}", ::dlerror()));
  void* ind = ::dlopen(libs.indicator, RTLD_NOW | RTLD_LOCAL);
  if (ind == nullptr) return fail(errorf("load tray library: {}", ::dlerror()));
  auto api = std::make_unique<TrayApi>();
  std::string missing;
  bindSymbol(gtk, "gtk_disable_setlocale", api->disable_setlocale, missing);
  bindSymbol(gtk, "gtk_init_check", api->init_check, missing);
  bindSymbol(gtk, "gtk_main", api->main, missing);
  bindSymbol(gtk, "gtk_main_quit", api->main_quit, missing);
  bindSymbol(gtk, "gtk_menu_new", api->menu_new, missing);
  bindSymbol(gtk, "gtk_menu_item_new_with_label", api->menu_item_new_with_label, missing);
  bindSymbol(gtk, "gtk_menu_shell_append", api->menu_shell_append, missing);
  bindSymbol(gtk, "gtk_widget_show", api->widget_show, missing);
  bindSymbol(gtk, "gtk_widget_destroy", api->widget_destroy, missing);
  bindSymbol(gtk, "gtk_message_dialog_new", api->message_dialog_new, missing);
  bindSymbol(gtk, "gtk_window_set_title", api->window_set_title, missing);
  bindSymbol(gtk, "gtk_window_present", api->window_present, missing);
  bindSymbol(gtk, "gtk_dialog_set_default_response", api->dialog_set_default_response, missing);
  bindSymbol(gtk, "g_signal_connect_data", api->signal_connect_data, missing);
  bindSymbol(gtk, "g_idle_add", api->idle_add, missing);
  bindSymbol(gtk, "g_source_remove", api->source_remove, missing);
  bindSymbol(gtk, "g_log_set_handler", api->log_set_handler, missing);
  bindSymbol(gtk, "g_log_default_handler", api->log_default_handler, missing);
  bindSymbol(gtk, "g_object_ref_sink", api->object_ref_sink, missing);
  bindSymbol(gtk, "g_object_unref", api->object_unref, missing);
  bindSymbol(gtk, "g_object_run_dispose", api->object_run_dispose, missing);
  if (!missing.empty()) return fail(errorf("load tray library: {} has no {}", libs.gtk, missing));
  bindSymbol(ind, "app_indicator_new", api->indicator_new, missing);
  bindSymbol(ind, "app_indicator_set_status", api->indicator_set_status, missing);
  bindSymbol(ind, "app_indicator_set_title", api->indicator_set_title, missing);
  bindSymbol(ind, "app_indicator_set_menu", api->indicator_set_menu, missing);
  bindSymbol(ind, "app_indicator_set_secondary_activate_target", api->indicator_set_secondary_activate_target,
             missing);
  if (!missing.empty()) return fail(errorf("load tray library: {} has no {}", libs.indicator, missing));
  const TrayApi* out = api.get();
  loaded.emplace(key, std::move(api));
  return out;
}

// What the tray thread and its controllers share. The GTK objects are
// touched on the tray thread only.
struct TrayState {
  const TrayApi* api = nullptr;
  std::string id;
  std::string title;
  std::vector<TrayMenuItem> items;  // fixed once the thread runs

  std::mutex mu;  // guards the fields below it up to the GTK objects
  std::condition_variable cv;
  bool reported = false;
  Error start_err;
  bool ended = false;
  bool quit_posted = false;

  void* menu = nullptr;
  void* open_item = nullptr;
  void* indicator = nullptr;
  void* dialog = nullptr;
  std::function<void(bool)> answer;  // the shown box's
  int rebuilds = 0;        // items built again after a lost one
  unsigned rebuild = 0;    // the queued rebuild's source, 0 when none is

  void report(Error e) {
    std::lock_guard lk(mu);
    reported = true;
    start_err = std::move(e);
    cv.notify_all();
  }
  void end() {
    std::lock_guard lk(mu);
    ended = true;
    cv.notify_all();
  }
  // Queues the loop's end once; a tray that has ended is left alone. The
  // queued call runs before gtk_main returns, so `this` is still alive.
  void postQuit();
};

int quitLoop(void* data) {
  auto* s = static_cast<TrayState*>(data);
  if (s->dialog != nullptr) s->api->widget_destroy(s->dialog);
  s->dialog = nullptr;
  s->answer = nullptr;
  s->api->main_quit();
  return 0;  // G_SOURCE_REMOVE
}

void TrayState::postQuit() {
  std::lock_guard lk(mu);
  if (ended || quit_posted) return;
  quit_posted = true;
  api->idle_add(quitLoop, this);
}

void onMenuItem(void*, void* data) { static_cast<const TrayMenuItem*>(data)->choose(); }

void onBoxAnswer(void* dialog, int response, void* data) {
  auto* s = static_cast<TrayState*>(data);
  s->api->widget_destroy(dialog);
  s->dialog = nullptr;
  auto answer = std::move(s->answer);
  s->answer = nullptr;
  if (answer) answer(response == kResponseYes);
}

// The menu's question as a GTK box; while one is up, asking again brings the
// same box forward.
void askInBox(TrayState& s, std::string_view question, std::string_view title, std::function<void(bool)> answer) {
  const TrayApi& g = *s.api;
  if (s.dialog != nullptr) {
    g.window_present(s.dialog);
    return;
  }
  const std::string text(question), heading(title);
  s.dialog = g.message_dialog_new(nullptr, kDialogModal, kMessageQuestion, kButtonsYesNo, "%s", text.c_str());
  if (s.dialog == nullptr) return;
  s.answer = std::move(answer);
  g.window_set_title(s.dialog, heading.c_str());
  g.dialog_set_default_response(s.dialog, kResponseNo);
  g.signal_connect_data(s.dialog, "response", reinterpret_cast<GCallback>(&onBoxAnswer), &s, nullptr, 0);
  g.window_present(s.dialog);
}

// GTK says so each time a dialog without a parent window is shown; the box
// has none by design (the item has no window of its own).
void dropGtkMessage(const char*, int, const char*, void*) {}

// The tray whose loop runs on this thread, if any.
thread_local TrayState* t_tray = nullptr;

// The menu and the indicator showing it. False (and nothing built) when the
// library gives no indicator.
bool buildItem(TrayState& s) {
  const TrayApi& g = *s.api;
  s.menu = g.object_ref_sink(g.menu_new());
  s.open_item = nullptr;
  for (const TrayMenuItem& entry : s.items) {
    void* item = g.menu_item_new_with_label(entry.label.c_str());
    g.signal_connect_data(item, "activate", reinterpret_cast<GCallback>(&onMenuItem),
                          const_cast<TrayMenuItem*>(&entry), nullptr, 0);
    g.menu_shell_append(s.menu, item);
    g.widget_show(item);
    if (s.open_item == nullptr) s.open_item = item;
  }
  s.indicator = g.indicator_new(s.id.c_str(), kIconName, kCategoryApplication);
  if (s.indicator == nullptr) {
    g.widget_destroy(s.menu);
    g.object_unref(s.menu);
    s.menu = s.open_item = nullptr;
    return false;
  }
  g.indicator_set_title(s.indicator, s.title.c_str());
  g.indicator_set_menu(s.indicator, s.menu);
  g.indicator_set_secondary_activate_target(s.indicator, s.open_item);
  g.indicator_set_status(s.indicator, kStatusActive);
  return true;
}

// Withdraws the item from the bus and frees it with its menu. A lost
// indicator is disposed of explicitly: the library holds a reference of its
// own to it that it never gives back, so the last unref would never come.
// The reference of ours is kept, so its dispose can never run twice.
void dropItem(TrayState& s, bool lost) {
  const TrayApi& g = *s.api;
  if (s.indicator != nullptr) {
    if (lost)
      g.object_run_dispose(s.indicator);
    else
      g.object_unref(s.indicator);
  }
  s.indicator = nullptr;
  if (s.menu != nullptr) {
    g.widget_destroy(s.menu);
    g.object_unref(s.menu);
  }
  s.menu = s.open_item = nullptr;
}

int rebuildItem(void* data) {
  auto* s = static_cast<TrayState*>(data);
  s->rebuild = 0;
  ++s->rebuilds;
  dropItem(*s, true);
  (void)buildItem(*s);
  return 0;  // G_SOURCE_REMOVE
}

// The indicator library asks for the bus twice when an item is made: once
// for its watch on the StatusNotifierWatcher's name and once for the
// connection it keeps. Both answers come back from GLib's worker threads in
// either order, and when the watch's answer (and the name's owner) comes
// first, the library builds its proxy to the watcher on the connection it
// does not have yet: GLib refuses with this critical, and that item never
// registers with the watcher, now or when the watcher restarts. Seen on the
// tray's thread, that is the item lost: it is built again on the next turn
// of the loop, when the session bus is surely connected. Every other message
// goes to GLib's own handler.
void onGioCritical(const char* domain, int level, const char* message, void* data) {
  TrayState* s = t_tray;
  std::string_view text = message != nullptr ? message : "";
  if (s != nullptr && s->indicator != nullptr && s->rebuilds < kMaxItemRebuilds &&
      text.starts_with("g_dbus_proxy_new: ") && text.find("G_IS_DBUS_CONNECTION") != std::string_view::npos) {
    if (s->rebuild == 0) s->rebuild = s->api->idle_add(rebuildItem, s);
    return;
  }
  static_cast<const TrayApi*>(data)->log_default_handler(domain, level, message, nullptr);
}

void runTrayThread(const std::shared_ptr<TrayState>& s) {
  const TrayApi& g = *s->api;
  // GTK would otherwise switch the whole process to the user's locale, and
  // with it the decimal point of every C number conversion on every thread.
  static std::once_flag keep_locale;
  std::call_once(keep_locale, [&] {
    g.disable_setlocale();
    g.log_set_handler("Gtk", kLogLevelMessage, dropGtkMessage, nullptr);
    g.log_set_handler("GLib-GIO", kLogLevelCritical, onGioCritical, const_cast<TrayApi*>(&g));
  });
  if (g.init_check(nullptr, nullptr) == 0) {
    const char* display = std::getenv("DISPLAY");
    s->report(display != nullptr && *display != '\0'
                  ? errorf("open display: GTK cannot open the display {}", quote(display))
                  : Error("open display: no display (DISPLAY is not set)"));
    s->end();
    return;
  }
  t_tray = s.get();
  if (!buildItem(*s)) {
    t_tray = nullptr;
    s->report(Error("create tray item: app_indicator_new gave no item"));
    s->end();
    return;
  }
  s->report(Error());

  g.main();

  if (s->dialog != nullptr) g.widget_destroy(s->dialog);
  s->dialog = nullptr;
  if (s->rebuild != 0) {
    // A lost item the loop had no turn left to build again.
    g.source_remove(s->rebuild);
    s->rebuild = 0;
    dropItem(*s, true);
  } else {
    dropItem(*s, false);
  }
  t_tray = nullptr;
  s->end();
}

// The controllers' side of a tray that started: the stop function and the
// context's callback hold it.
struct TrayHandle {
  std::shared_ptr<TrayState> s;
  std::thread thread;
  Ctx ctx;
  uint64_t on_cancel = 0;
  std::once_flag joined;

  void stop() {
    s->postQuit();
    {
      std::unique_lock lk(s->mu);
      s->cv.wait(lk, [&] { return s->ended; });
    }
    std::call_once(joined, [&] {
      thread.join();
      ctx->removeCallback(on_cancel);
    });
  }
  ~TrayHandle() {
    if (thread.joinable()) stop();
  }
};

}  // namespace

std::string trayTitle(std::string_view version) {
  std::string text = toValidUTF8("TellVane " + std::string(version));
  std::string out;
  size_t units = 0;
  for (size_t i = 0; i < text.size();) {
    size_t len = 0;
    char32_t cp = decodeRune(text, i, len);
    size_t need = cp >= 0x10000 ? 2 : 1;
    if (units + need > kTitleUnits) break;
    units += need;
    out.append(text, i, len);
    i += len;
  }
  return out;
}

std::vector<TrayMenuItem> trayMenu(const TrayActions& actions, TrayAskFn ask) {
  auto open = [open_portal = actions.open_portal] {
    if (open_portal) open_portal();
  };
  auto quit = [quit = actions.quit, ask = std::move(ask)] {
    if (!ask) return;
    ask(kQuitQuestion, kBoxTitle, [quit](bool yes) {
      if (yes && quit) quit();
    });
  };
  return {{kOpenLabel, open}, {kVersionLabel, open}, {kQuitLabel, quit}};
}

std::pair<StopTrayFn, Error> startAppTray(const Ctx& ctx, const std::string& version, TrayActions actions,
                                          const TrayLibraries& libs) {
  StopTrayFn nothing = [] {};
  auto api = loadTrayApi(libs);
  if (!api) return {nothing, api.error()};
  auto s = std::make_shared<TrayState>();
  s->api = *api;
  s->id = fmt::format("TellVaneTray{}", ::getpid());
  s->title = trayTitle(version);
  TrayState* raw = s.get();
  s->items = trayMenu(actions, [raw](std::string_view question, std::string_view title,
                                     std::function<void(bool)> answer) {
    askInBox(*raw, question, title, std::move(answer));
  });
  std::thread thread([s] { runTrayThread(s); });
  Error err;
  {
    std::unique_lock lk(s->mu);
    s->cv.wait(lk, [&] { return s->reported; });
    err = s->start_err;
  }
  if (!err.ok()) {
    thread.join();
    return {nothing, err};
  }
  auto h = std::make_shared<TrayHandle>();
  h->s = s;
  h->thread = std::move(thread);
  h->ctx = ctx;
  h->on_cancel = ctx->onCancel([s] { s->postQuit(); });
  return {[h] { h->stop(); }, Error()};
}

}  // namespace tv::platform
