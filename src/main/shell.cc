#include "main/shell.h"

#include <cstdio>
#include <cstdlib>

#include "bridge/pairing.h"
#include "main/deep_link.h"
#include "main/tray.h"

namespace tessel {

void fatal_stop(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

void show_and_focus(AgentShell& shell) {
  if (shell.main_window == nullptr) return;
  gtk_widget_show(GTK_WIDGET(shell.main_window));
  gtk_window_present(shell.main_window);
}

Status setup_shell(AgentShell& shell) {
  GtkMenu* menu =
      create_tray_menu([&shell](const std::string& id) { on_tray_menu_event(shell, id); });
  if (menu == nullptr) return Error{"cannot create the tray menu"};

  if (!shell.context.default_icon) fatal_stop("Agent icon");
  Result<GObject*> tray = create_tray_icon(shell.context.default_icon.get(), kTrayTitle, menu);
  if (!tray) return tray.take_error();
  shell.tray = *tray;

  // The start may wait on the user unlocking the keyring: it runs beside the
  // main loop, so the tray, the window and second launches answer meanwhile.
  // Only the visible window tells that it failed.
  start_agent_beside_main_loop(shell.app, [&shell](Status started) {
    if (!started && shell.main_window != nullptr) gtk_widget_show(GTK_WIDGET(shell.main_window));
  });
  return ok_status();
}

void on_tray_menu_event(AgentShell& shell, const std::string& id) {
  if (id == kTrayRevoke.id) {
    // After a start in progress, which holds the lock: the revocation then
    // applies to the agent it started. A failed revoke leaves pairings and
    // sessions as they were, unreported.
    with_runtime_beside_main_loop(
        shell.app,
        [](Runtime& runtime) {
          if (runtime.bridge) (void)revoke_all_pairings(*runtime.bridge);
        },
        [] {});
  } else if (id == kTrayStatus.id) {
    show_and_focus(shell);
  } else if (id == kTrayQuit.id) {
    g_application_quit(G_APPLICATION(shell.gtk));
  }
}

bool on_window_event(AgentShell&, GtkWindow* window, const GdkEvent* event) {
  if (event == nullptr || event->type != GDK_DELETE) return false;
  gtk_widget_hide(GTK_WIDGET(window));
  return true;
}

void on_second_instance(AgentShell& shell, const std::vector<std::string>& args,
                        const std::string&) {
  announce_deep_links(shell.main_window, args, shell.context.deep_link_scheme);
  // The second launch has already ended; a start in progress decides
  // whether the window shows.
  when_running_known(shell.app, [&shell](bool running) {
    if (!running) show_and_focus(shell);
  });
}

}  // namespace tessel
