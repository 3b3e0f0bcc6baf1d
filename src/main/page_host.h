// The setup window "main": a WebKitGTK web view showing the embedded page from
// the application's local origin ("tessel://localhost") under the content
// security policy, with the page's global API object `window.__TESSEL__`
// whose `invoke(name, args)` reaches the page command handler.
#ifndef TESSEL_MAIN_PAGE_HOST_H_
#define TESSEL_MAIN_PAGE_HOST_H_

#include <gtk/gtk.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/result.h"
#include "main/app_context.h"

namespace tessel {

// The answer of one page call: its JSON value, or the text the page's promise
// is rejected with. Only the first call of a reply counts.
using PageReply = std::function<void(Result<nlohmann::json>)>;

// Returns false when it does not handle `name`; the host then rejects with its
// own error. Runs on the GTK main thread; `reply` may be called later from any
// thread (the host marshals it to the main thread).
using PageCommandHandler =
    std::function<bool(const std::string& name, const nlohmann::json& args, PageReply reply)>;

// Creates the window "main", hidden, with the embedded page loading in it.
// The window owns everything the host needs; destroying it ends the host.
// Calls of the page reach `handler` only for the context's allowed commands,
// only from this window and only while it shows a page of the local origin.
GtkWindow* create_main_window(GtkApplication* app, const AppContext& context,
                              PageCommandHandler handler);

// What the local origin answers for `path` (the request's absolute path):
// the file with its content type and, for HTML, the content security policy
// header. Nothing when the path is not one of the table's.
struct PageAnswer {
  PageFile file;
  std::vector<std::pair<std::string, std::string>> headers;
};
std::optional<PageAnswer> answer_page_request(const AssetTable& assets, const std::string& policy,
                                              std::string_view path);

// Announces an event to the page of `window` (made by create_main_window):
// a DOM event "tessel:<name>" on the page's window object, whose `detail` is
// `payload`. Nothing happens when the window shows no page.
void emit_page_event(GtkWindow* window, const std::string& name, const nlohmann::json& payload);

// The host's own rejection of a command name the page may not call.
std::string command_refused_text(const std::string& name);

}  // namespace tessel

#endif  // TESSEL_MAIN_PAGE_HOST_H_
