// The page's command calls, off the GTK main loop: "agent_status" waits for
// the lock of Runtime on a thread of its own, "configure" runs on a worker
// thread of GLib's pool so the main loop never waits on the network.

#include <gio/gio.h>

#include <array>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "main/enrolment.h"

namespace tessel {
namespace {

// One configure call between the main thread and its worker.
struct ConfigureCall {
  AgentApp* app;
  std::array<std::string, 4> args;  // origin, api, key, structure
  CommandReply reply;
  std::optional<Status> outcome;  // set by the worker
};

constexpr std::array<const char*, 4> kConfigureArguments = {"origin", "api", "key", "structure"};

void run_enrolment(GTask* task, gpointer, gpointer data, GCancellable*) {
  auto* call = static_cast<ConfigureCall*>(data);
  try {
    call->outcome =
        enroll_agent(*call->app, call->args[0], call->args[1], call->args[2], call->args[3]);
    g_task_return_boolean(task, TRUE);
  } catch (const std::exception& e) {
    g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_FAILED, "%s", e.what());
  } catch (...) {
    g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_FAILED, "configure failed");
  }
}

// Back on the main thread: the enrolment's outcome, or the worker's failure.
void answer_configure(GObject*, GAsyncResult* result, gpointer) {
  GTask* task = G_TASK(result);
  auto* call = static_cast<ConfigureCall*>(g_task_get_task_data(task));
  GError* error = nullptr;
  if (!g_task_propagate_boolean(task, &error)) {
    std::string text = error != nullptr ? error->message : "configure failed";
    g_clear_error(&error);
    call->reply(Error{text});
  } else if (call->outcome && call->outcome->ok()) {
    call->reply(nlohmann::json(nullptr));
  } else {
    call->reply(Error{call->outcome ? call->outcome->error() : "configure failed"});
  }
}

void configure(AgentApp& app, const nlohmann::json& args, CommandReply reply) {
  auto call = std::make_unique<ConfigureCall>();
  for (size_t i = 0; i < kConfigureArguments.size(); ++i) {
    const char* name = kConfigureArguments[i];
    auto found = args.is_object() ? args.find(name) : args.end();
    if (found == args.end() || !found->is_string()) {
      reply(Error{std::string("configure: argument \"") + name + "\" is missing or not a text"});
      return;
    }
    call->args[i] = found->get<std::string>();
  }
  call->app = &app;
  call->reply = std::move(reply);

  GTask* task = g_task_new(nullptr, nullptr, &answer_configure, nullptr);
  g_task_set_task_data(task, call.release(),
                       [](gpointer data) { delete static_cast<ConfigureCall*>(data); });
  g_task_run_in_thread(task, &run_enrolment);
  g_object_unref(task);
}

}  // namespace

bool dispatch_command(AgentApp& app, const std::string& name, const nlohmann::json& args,
                      CommandReply reply) {
  if (name == "agent_status") {
    // Answered from the main loop once a start in progress has ended.
    when_running_known(
        app, [reply = std::move(reply)](bool running) { reply(agent_status_reply(running)); });
    return true;
  }
  if (name == "configure") {
    configure(app, args, std::move(reply));
    return true;
  }
  return false;
}

}  // namespace tessel
