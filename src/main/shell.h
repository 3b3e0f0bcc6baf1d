// The desktop shell on GTK: the application, its window "main", the tray
// icon and menu, and the handlers of the tray, the window and a second
// launch. Everything here runs on the GTK main thread; what needs the lock of
// Runtime runs beside it (runtime.h).
#ifndef TESSEL_MAIN_SHELL_H_
#define TESSEL_MAIN_SHELL_H_

#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "desktop/result.h"
#include "main/app_context.h"
#include "main/runtime.h"

namespace tessel {

// The application identifier: the D-Bus name that makes one instance run.
inline constexpr const char* kApplicationId = "com.novatrail.tessel";

// The tray menu's items: their ids and labels, in the menu's order.
struct TrayItem {
  const char* id;
  const char* label;
};
inline constexpr TrayItem kTrayStatus{"status", "État / association"};
inline constexpr TrayItem kTrayRevoke{"revoke", "Révoquer les navigateurs associés"};
inline constexpr TrayItem kTrayQuit{"quit", "Quitter (suspend les transferts)"};
inline constexpr const char* kTrayTitle = "Novatrail Agent";

// The running program: created once, never destroyed (the process ends
// without tearing anything down).
struct AgentShell {
  AgentApp app;
  AppContext context;
  GtkApplication* gtk = nullptr;
  GtkWindow* main_window = nullptr;  // "main"; null when it was not created
  GObject* tray = nullptr;           // the tray icon, for the life of the process
};

// The program: builds the context on a thread with an 8 MiB stack, then runs
// the application. Returns the event loop's exit status; a second launch
// hands its arguments to the running instance and returns at once. Fatal
// failures end the process with status 101.
int run_agent_app(int argc, char** argv);

// The setup hook: the tray menu and icon, then the start of the agent beside
// the main loop (it returns once that start holds the lock of Runtime); the
// window is shown, from the main loop, only when that start fails. An error
// stops the program.
Status setup_shell(AgentShell& shell);

// The tray menu's handler, by the chosen item's id.
void on_tray_menu_event(AgentShell& shell, const std::string& id);

// A close request of the window: hides it instead (true: handled).
bool on_window_event(AgentShell& shell, GtkWindow* window, const GdkEvent* event);

// A second launch: its arguments go to the deep-link facility; the window is
// shown and focused when the agent does not run, known once a start in
// progress has ended.
void on_second_instance(AgentShell& shell, const std::vector<std::string>& args,
                        const std::string& cwd);

// A fatal stop of the program: `message` on standard error, then status 101,
// nothing torn down.
[[noreturn]] void fatal_stop(const std::string& message);

// Shows and focuses the window "main", when there is one.
void show_and_focus(AgentShell& shell);

}  // namespace tessel

#endif  // TESSEL_MAIN_SHELL_H_
