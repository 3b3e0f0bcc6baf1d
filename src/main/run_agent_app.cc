// The program's assembly on GtkApplication: one instance per user session
// through the application's D-Bus name, the window "main" and the setup hook
// at start-up, and a second launch handing its command line to the first.

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "main/enrolment.h"
#include "main/page_assets.h"
#include "main/page_host.h"
#include "main/shell.h"

namespace tessel {
namespace {

constexpr size_t kContextStackBytes = 8 * 1024 * 1024;

struct ContextBuild {
  AppContext context;
  bool failed = false;
};

void* build_context_thread(void* data) {
  auto* build = static_cast<ContextBuild*>(data);
  try {
    build->context = build_context(embedded_page_assets());
  } catch (...) {
    build->failed = true;
  }
  return nullptr;
}

// The application context, built on a thread with an 8 MiB stack.
AppContext build_context_on_large_stack() {
  ContextBuild build;
  pthread_attr_t attributes;
  pthread_t thread;
  if (pthread_attr_init(&attributes) != 0 ||
      pthread_attr_setstacksize(&attributes, kContextStackBytes) != 0 ||
      pthread_create(&thread, &attributes, &build_context_thread, &build) != 0) {
    fatal_stop("unable to create thread with 8MiB stack");
  }
  pthread_attr_destroy(&attributes);
  pthread_join(thread, nullptr);
  if (build.failed) fatal_stop("Novatrail Agent : le contexte généré a échoué pendant sa création");
  return std::move(build.context);
}

gboolean on_delete_event(GtkWidget* widget, GdkEvent* event, gpointer data) {
  return on_window_event(*static_cast<AgentShell*>(data), GTK_WINDOW(widget), event);
}

// The primary instance starts: the window "main" (hidden), then the setup hook.
void on_startup(GApplication* application, gpointer data) {
  auto* shell = static_cast<AgentShell*>(data);
  // The program runs without any visible window until it quits.
  g_application_hold(application);
  AgentApp& app = shell->app;
  shell->main_window = create_main_window(
      GTK_APPLICATION(application), shell->context,
      [&app](const std::string& name, const nlohmann::json& args, PageReply reply) {
        return dispatch_command(app, name, args, std::move(reply));
      });
  if (shell->main_window != nullptr) {
    g_signal_connect(shell->main_window, "delete-event", G_CALLBACK(on_delete_event), shell);
  }
  if (Status s = setup_shell(*shell); !s)
    fatal_stop("Novatrail Agent : échec du démarrage : " + s.error());
}

// Every launch's command line reaches the primary instance here: its own
// (nothing to do: start-up already ran) and those of second launches.
int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
  if (!g_application_command_line_get_is_remote(command_line)) return 0;
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  const gchar* cwd = g_application_command_line_get_cwd(command_line);
  on_second_instance(*static_cast<AgentShell*>(data), args, cwd != nullptr ? cwd : "");
  return 0;
}

}  // namespace

int run_agent_app(int argc, char** argv) {
  // Lives until the process ends; nothing is torn down.
  auto* shell = new AgentShell();
  if (!gtk_init_check(&argc, &argv))
    fatal_stop("Novatrail Agent : démarrage impossible : no display");

  shell->gtk = gtk_application_new(kApplicationId, G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(shell->gtk, "startup", G_CALLBACK(on_startup), shell);
  g_signal_connect(shell->gtk, "command-line", G_CALLBACK(on_command_line), shell);

  shell->context = build_context_on_large_stack();

  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(shell->gtk), nullptr, &error)) {
    std::string text = error != nullptr ? error->message : "registration failed";
    g_clear_error(&error);
    fatal_stop("Novatrail Agent : démarrage impossible : " + text);
  }
  return g_application_run(G_APPLICATION(shell->gtk), argc, argv);
}

}  // namespace tessel
