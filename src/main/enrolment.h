// The setup page's two commands: whether the agent runs, and the enrolment
// of this computer with a structure of the operator's web service.
#ifndef TESSEL_MAIN_ENROLMENT_H_
#define TESSEL_MAIN_ENROLMENT_H_

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/result.h"
#include "main/runtime.h"

namespace tessel {

// {"active": whether the agent runs, "version": "0.2.5"}; waits while a
// start holds the lock of Runtime.
nlohmann::json agent_status(AgentApp& app);

// The status object for an agent that runs (`active`) or not.
nlohmann::json agent_status_reply(bool active);

// Checks the production configuration built from the page's values, posts
// the enrolment, stores the returned token, writes "config.json", starts the
// agent and turns launch at login on. The first failure is its text; nothing
// an earlier step did is undone.
Status enroll_agent(AgentApp& app, const std::string& origin, const std::string& api,
                    const std::string& key, const std::string& structure);

// The answer to one page command: its JSON value, or the rejection text.
using CommandReply = std::function<void(Result<nlohmann::json>)>;

// The handler of the page's command calls, on the GTK main thread; it never
// waits for the lock of Runtime. "agent_status" is answered from the main
// loop once the lock could be taken (after a start in progress); "configure"
// reads its four arguments and runs the enrolment on a worker thread of
// GLib's pool, answering from the main loop when it ends (null, or the
// failure's text). False for any other name: the host rejects the call
// itself.
bool dispatch_command(AgentApp& app, const std::string& name, const nlohmann::json& args,
                      CommandReply reply);

}  // namespace tessel

#endif  // TESSEL_MAIN_ENROLMENT_H_
