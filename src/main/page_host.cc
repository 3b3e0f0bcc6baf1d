/*
 * Serves the window "main" its page and carries calls between the page and native code. A custom
 * URI scheme answers from the asset table and adds the security policy header to HTML. A script
 * injected at document start exposes `invoke`, which posts JSON text on a reply-capable message
 * channel. `on_page_call` checks the window, the origin, the message shape and the allow-list
 * before handing the call to the handler, and `PendingCall` ensures exactly one answer reaches the
 * page on the main thread. The per-window `PageHost` hangs on the web view under `kHostKey`, and
 * both the scheme handler and the message handler find it through the view.
 */
#include "main/page_host.h"

#include <webkit2/webkit2.h>

#include <memory>
#include <mutex>
#include <utility>

namespace tessel {

namespace {

// The name of the script message channel, `window.webkit.messageHandlers.tessel`.
constexpr const char* kChannel = "tessel";
// Key of the object data holding the `PageHost`; `create_main_window` sets it with a destroy
// notify that deletes the host together with the view.
constexpr const char* kHostKey = "tessel-page-host";

// Injected before the page's own script, in the top frame: the global API
// object. A call posts {"cmd", "args"} as JSON text and gets back either
// {"value": ...} or {"error": "text"}; the promise is rejected with the text
// itself, as the page shows it unchanged.
constexpr const char* kApiScript = R"JS((function () {
  "use strict";
  const channel = window.webkit.messageHandlers.tessel;
  function invoke(cmd, args) {
    return new Promise(function (resolve) {
      resolve(channel.postMessage(JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args })));
    }).then(function (text) {
      const answer = JSON.parse(text);
      if (Object.prototype.hasOwnProperty.call(answer, "error")) throw answer.error;
      return answer.value;
    });
  }
  Object.defineProperty(window, "__TESSEL__", { value: Object.freeze({ invoke: invoke }) });
})();)JS";

// What the web view of the window "main" needs, owned by the web view.
struct PageHost {
  // Copied per window, so requests never read the caller's `AppContext` after creation.
  AssetTable assets;
  // Sent as the Content-Security-Policy value, on HTML answers only.
  std::string policy;
  // Compared with the toplevel widget's name on every call; `apply_window_settings` sets that name
  // from the same label.
  std::string label;
  // Matched by exact string equality; an empty list refuses every command.
  std::vector<std::string> allowed_commands;
  // May be empty, in which case every allowed command is still refused.
  PageCommandHandler handler;
};

// Null when the view carries no host, e.g. a view not made by `create_main_window`.
PageHost* host_of(WebKitWebView* view) {
  return static_cast<PageHost*>(g_object_get_data(G_OBJECT(view), kHostKey));
}

// Needs the origin followed by a slash. For origin O, "O/index.html" passes, while "O" alone or
// "O.other/x" fails. A URI shorter than the prefix just compares unequal, and null is refused.
bool on_local_origin(const char* uri) {
  if (uri == nullptr) return false;
  std::string_view text(uri);
  std::string prefix = std::string(kPageOrigin) + "/";
  return text.substr(0, prefix.size()) == prefix;
}

// --- The local origin --------------------------------------------------------

void serve_page_request(WebKitURISchemeRequest* request, gpointer) {
  // A request with no view, no host or a foreign URI falls through to the same not-found error
  // below.
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  PageHost* host = view != nullptr ? host_of(view) : nullptr;
  std::optional<PageAnswer> answer;
  if (host != nullptr && on_local_origin(webkit_uri_scheme_request_get_uri(request))) {
    answer = answer_page_request(host->assets, host->policy,
                                 webkit_uri_scheme_request_get_path(request));
  }
  if (!answer) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such file");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The bytes are moved to the heap so the GBytes can point at them; the free function deletes the
  // string once the last reference to the bytes is dropped.
  std::string* body = new std::string(std::move(answer->file.bytes));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer data) { delete static_cast<std::string*>(data); },
      body);
  // The stream and response take their own references, so the local ones are released after the
  // request is finished.
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, answer->file.content_type.c_str());
  // Holds only what `answer_page_request` chose, i.e. the policy header for HTML files.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer->headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// The scheme is registered once per web context; each request finds its
// window's assets through its web view.
void register_page_scheme(WebKitWebContext* web_context) {
  // Process-wide: only the first context passed ever gets the scheme; later calls, even with
  // another context, do nothing.
  static std::once_flag once;
  std::call_once(once, [web_context] {
    webkit_web_context_register_uri_scheme(web_context, kPageScheme, serve_page_request, nullptr,
                                           nullptr);
  });
}

// Only documents of the local origin are shown; no other window is opened.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer) {
  // Navigations stay inside the local origin, and new-window actions are always ignored. Other
  // decision types return FALSE so WebKit applies its default handling.
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (on_local_origin(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

// Returning null to "create" means no new web view is made for `window.open` or similar requests.
GtkWidget* refuse_new_web_view(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;
}

// --- Page calls --------------------------------------------------------------

// One call of the page waiting for its answer. Answered once, on the main
// thread; a call that is dropped unanswered is rejected so that the page's
// promise always settles.
class PendingCall {
 public:
  // Takes its own references on the reply and the JS context; they are released only through a
  // delivery.
  PendingCall(WebKitScriptMessageReply* reply, JSCContext* js)
      : reply_(webkit_script_message_reply_ref(reply)), js_(JSC_CONTEXT(g_object_ref(js))) {}
  // Runs when the last copy of the `PageReply` is gone. If nothing answered, the page gets a
  // rejection, so its promise still settles.
  ~PendingCall() {
    if (reply_ != nullptr) {
      deliver(reply_, js_, nlohmann::json{{"error", "command ended without an answer"}}.dump());
    }
  }

  // The lock covers only the swap, so concurrent callers race safely and only the first one
  // delivers; later calls find `reply_` null and return. The `replace` handler keeps invalid UTF-8
  // in the value from throwing during the dump.
  void answer(Result<nlohmann::json> result) {
    WebKitScriptMessageReply* reply;
    JSCContext* js;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (reply_ == nullptr) return;
      reply = std::exchange(reply_, nullptr);
      js = std::exchange(js_, nullptr);
    }
    nlohmann::json envelope = result ? nlohmann::json{{"value", std::move(*result)}}
                                     : nlohmann::json{{"error", result.error()}};
    deliver(reply, js, envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }

 private:
  // Owns one reference each to the reply and the context until the destroy notify runs, whether or
  // not the callback ran.
  struct Delivery {
    WebKitScriptMessageReply* reply;
    JSCContext* js;
    std::string text;
  };

  // Hands the answer to the main thread (at once when already on it).
  static void deliver(WebKitScriptMessageReply* reply, JSCContext* js, std::string text) {
    // A null context means the default main context: the callback runs at once when the caller
    // owns it, otherwise it is queued to run there.
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* d = static_cast<Delivery*>(data);
          JSCValue* value = jsc_value_new_string(d->js, d->text.c_str());
          webkit_script_message_reply_return_value(d->reply, value);
          g_object_unref(value);
          return G_SOURCE_REMOVE;
        },
        new Delivery{reply, js, std::move(text)},
        [](gpointer data) {
          auto* d = static_cast<Delivery*>(data);
          webkit_script_message_reply_unref(d->reply);
          g_object_unref(d->js);
          delete d;
        });
  }

  std::mutex mu_;
  // Null once answered; both answer paths test it.
  WebKitScriptMessageReply* reply_;
  JSCContext* js_;
};

// The window label of the web view's toplevel, empty when it has none.
std::string window_label(WebKitWebView* view) {
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  if (top == nullptr || !GTK_IS_WINDOW(top)) return "";
  const char* name = gtk_widget_get_name(top);
  return name != nullptr ? name : "";
}

// `data` is the view given to `g_signal_connect_object`. Every path returns TRUE because the reply
// is always settled through `PendingCall`, either here or later.
gboolean on_page_call(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                      gpointer data) {
  WebKitWebView* view = WEBKIT_WEB_VIEW(data);
  PageHost* host = host_of(view);
  // Created before any check so that each early exit below can reject through it.
  auto call = std::make_shared<PendingCall>(reply, jsc_value_get_context(message));
  auto refuse = [&call](std::string text) { call->answer(Error{std::move(text)}); };

  // The call must come from the host's own window and while the view shows a local-origin page.
  if (host == nullptr || window_label(view) != host->label ||
      !on_local_origin(webkit_web_view_get_uri(view))) {
    refuse("calls are accepted only from the window's own page");
    return TRUE;
  }
  nlohmann::json request;
  // A non-string message leaves `request` null. Non-throwing parsing turns bad JSON into a
  // discarded value; both fail the shape check below.
  if (jsc_value_is_string(message)) {
    char* text = jsc_value_to_string(message);
    request = nlohmann::json::parse(text, nullptr, false);
    g_free(text);
  }
  // For example, `{"cmd":"a","args":[1]}` or a missing "args" is refused as invalid.
  if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string() ||
      !request.contains("args") || !request["args"].is_object()) {
    refuse("invalid command call");
    return TRUE;
  }
  std::string name = request["cmd"].get<std::string>();
  bool allowed = false;
  for (const std::string& command : host->allowed_commands) allowed = allowed || command == name;
  // Holds the shared call, so the handler may keep `answer` and reply later from any thread.
  PageReply answer = [call](Result<nlohmann::json> result) { call->answer(std::move(result)); };
  // If the handler already replied before returning false, the refusal is dropped, because the
  // first answer wins.
  if (!allowed || !host->handler || !host->handler(name, request["args"], answer)) {
    refuse(command_refused_text(name));
  }
  return TRUE;
}

// --- The window --------------------------------------------------------------

void apply_window_settings(GtkWindow* window, const WindowSettings& s) {
  // Read back by `window_label` when checking page calls.
  gtk_widget_set_name(GTK_WIDGET(window), s.label.c_str());
  gtk_window_set_role(window, s.label.c_str());
  gtk_window_set_title(window, s.title.c_str());
  gtk_window_set_default_size(window, s.width, s.height);
  gtk_window_set_position(window, s.centered ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
  gtk_window_set_resizable(window, s.resizable);
  gtk_window_set_deletable(window, s.closable);
  gtk_window_set_decorated(window, s.decorations);
  // Fullscreen, maximize and stick are applied only when set, never undone here.
  if (s.fullscreen) gtk_window_fullscreen(window);
  if (s.maximized) gtk_window_maximize(window);
  gtk_window_set_focus_on_map(window, s.focus);
  gtk_window_set_accept_focus(window, s.focusable);
  gtk_window_set_keep_above(window, s.always_on_top);
  gtk_window_set_keep_below(window, s.always_on_bottom);
  if (s.visible_on_all_workspaces) gtk_window_stick(window);
  gtk_window_set_skip_taskbar_hint(window, s.skip_taskbar);
  gtk_widget_set_app_paintable(GTK_WIDGET(window), s.transparent);
}

WebKitSettings* web_view_settings(const WindowSettings& s) {
  // Returned with the caller's reference; script-opened windows are always disabled.
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, s.javascript);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  return settings;
}

}  // namespace

void emit_page_event(GtkWindow* window, const std::string& name, const nlohmann::json& payload) {
  // Acts only when the window's single child is a web view, as `create_main_window` arranges.
  GtkWidget* child = window != nullptr ? gtk_bin_get_child(GTK_BIN(window)) : nullptr;
  if (child == nullptr || !WEBKIT_IS_WEB_VIEW(child)) return;
  // JSON text is a JavaScript expression; ASCII-only so no line separator
  // character can end a string literal early.
  auto literal = [](const nlohmann::json& value) {
    // With ensure_ascii on, JSON text is a valid JavaScript literal.
    return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  };
  // For name "update" and payload {"a":1} this yields `window.dispatchEvent(new
  // CustomEvent("tessel:update", {detail: {"a":1}}));`. It is evaluated without a callback, so its
  // outcome is ignored.
  std::string script = "window.dispatchEvent(new CustomEvent(" + literal("tessel:" + name) +
                       ", {detail: " + literal(payload) + "}));";
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(child), script.c_str(), -1, nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

std::string command_refused_text(const std::string& name) {
  // The name is inserted unescaped, as given by the page.
  return "command " + name + " not allowed";
}

std::optional<PageAnswer> answer_page_request(const AssetTable& assets, const std::string& policy,
                                              std::string_view path) {
  std::optional<PageFile> file = assets.lookup(path);
  if (!file) return std::nullopt;
  PageAnswer answer{std::move(*file), {}};
  // Exact comparison: a type carrying parameters, such as a charset, gets no policy header.
  if (answer.file.content_type == "text/html") {
    answer.headers.emplace_back("Content-Security-Policy", policy);
  }
  return answer;
}

GtkWindow* create_main_window(GtkApplication* app, const AppContext& context,
                              PageCommandHandler handler) {
  // With no application, a plain toplevel is made instead.
  GtkWidget* window =
      app != nullptr ? gtk_application_window_new(app) : gtk_window_new(GTK_WINDOW_TOPLEVEL);
  apply_window_settings(GTK_WINDOW(window), context.window);
  if (context.default_icon) gtk_window_set_icon(GTK_WINDOW(window), context.default_icon.get());

  WebKitWebContext* web_context = webkit_web_context_get_default();
  // The scheme must exist before the load at the end, or the first request would fail.
  register_page_scheme(web_context);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Added to the manager before the view is built, so the API exists on the first document.
  WebKitUserScript* api =
      webkit_user_script_new(kApiScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, api);
  webkit_user_script_unref(api);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kChannel,
                                                                         nullptr);

  WebKitSettings* settings = web_view_settings(context.window);
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "settings",
                              settings, "user-content-manager", content, nullptr));
  g_object_unref(settings);

  // Attached before the load starts, so the first scheme request and any call find the host.
  auto* host = new PageHost{context.assets, context.content_security_policy, context.window.label,
                            context.allowed_page_commands, std::move(handler)};
  g_object_set_data_full(G_OBJECT(view), kHostKey, host,
                         [](gpointer data) { delete static_cast<PageHost*>(data); });
  std::string signal = std::string("script-message-with-reply-received::") + kChannel;
  // Tied to the view's lifetime: the handler is disconnected when the view is finalized.
  g_signal_connect_object(content, signal.c_str(), G_CALLBACK(on_page_call), view,
                          static_cast<GConnectFlags>(0));
  g_object_unref(content);
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(refuse_new_web_view), nullptr);

  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show(view);
  gtk_widget_grab_focus(view);
  // The URL must be on the local origin, or `decide_policy` ignores the navigation.
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), context.window.url.c_str());
  return GTK_WINDOW(window);
}

}  // namespace tessel
