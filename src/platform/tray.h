// The visible app's tray item: a StatusNotifierItem on the session bus
// (libayatana-appindicator3) with a GTK menu of three items, "Mở TellVane",
// "Cập nhật / phiên bản" and "Thoát hoàn toàn"; the last asks for a
// confirmation in a Yes/No box first. Both libraries are opened by name on
// first use, never linked, so the executable runs where they are missing.
//
// One thread owns GTK and its main loop for the tray's whole life: the menu,
// the box and the actions' calls all happen on it. Other threads reach it only
// through the stop function (which queues the loop's end) and the signals
// "shown or failed" and "ended".
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tv::platform {

// What the menu does; both run on the tray's thread and must return at once
// (start a task of their own for any real work).
struct TrayActions {
  std::function<void()> open_portal;  // "Mở TellVane", "Cập nhật / phiên bản", secondary activation
  std::function<void()> quit;         // "Thoát hoàn toàn" answered with Yes
};

// Shows `question` in a Yes/No box titled `title`, No the default, and calls
// `answer` with true on Yes, false on No or a closed box; returns at once.
using TrayAskFn =
    std::function<void(std::string_view question, std::string_view title, std::function<void(bool yes)> answer)>;

// One item of the tray's menu: its label and what choosing it does.
struct TrayMenuItem {
  std::string label;
  std::function<void()> choose;
};

// The menu, in its order: "Mở TellVane" and "Cập nhật / phiên bản" open the
// portal; "Thoát hoàn toàn" asks "Thoát TellVane và dừng các phiên agent đang
// mở?" in a box titled "TellVane" and quits on Yes only. The first item is
// also the item's secondary activation. A missing action does nothing.
std::vector<TrayMenuItem> trayMenu(const TrayActions& actions, TrayAskFn ask);

// The shared libraries the tray opens, by the names the loader looks up.
struct TrayLibraries {
  const char* gtk = "libgtk-3.so.0";
  const char* indicator = "libayatana-appindicator3.so.1";
};

// The item's title, which the tray hosts show as its tooltip: "TellVane "
// and the version, cut to its first 127 UTF-16 units (a character that would
// be split is left out whole).
std::string trayTitle(std::string_view version);

// Quits the tray's loop (the first call) and waits until its thread ended
// (every call). Safe from any thread but the tray's, and more than once.
using StopTrayFn = std::function<void()>;

// Starts the tray thread and waits until the item is shown or the start
// failed: no library, no display (gtk_init_check) or no item. On failure the
// thread has ended and the stop function does nothing. The end of `ctx`
// stops the tray by itself; the stop function still waits for it.
std::pair<StopTrayFn, Error> startAppTray(const Ctx& ctx, const std::string& version, TrayActions actions,
                                          const TrayLibraries& libs = {});

}  // namespace tv::platform
