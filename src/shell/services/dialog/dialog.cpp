// Message boxes for page script: message, and through it the page's alert and confirm.
// The file dialogs (open, save) belong to this service too; the dashboard is not granted them.
#include "shell/services/dialog/dialog.hpp"

#include "shell/impl/core.hpp"
#include "shell/services/core/command_util.hpp"

namespace tarvex::shell {
namespace {

// Buttons as page script gives them: "Ok", "OkCancel", "YesNo", "YesNoCancel", or custom
// labels {"ok": ..., "cancel": ..., "no": ...}. okLabel/cancelLabel rename the standard ones.
Status read_buttons(const Invoke& i, MessageDialog& d) {
  TARVEX_TRY(buttons, i.optional_arg<json>("buttons"));
  TARVEX_TRY(ok_label, i.optional_arg<std::string>("okLabel"));
  TARVEX_TRY(cancel_label, i.optional_arg<std::string>("cancelLabel"));
  json b = buttons.value_or(json("Ok"));
  if (b.is_string()) {
    std::string kind = b.get<std::string>();
    if (kind != "Ok" && kind != "OkCancel" && kind != "YesNo" && kind != "YesNoCancel")
      return make_error("unknown message buttons `" + kind + "`: expected Ok, OkCancel, YesNo or YesNoCancel");
    d.buttons = kind;
    if ((ok_label || cancel_label) && (kind == "Ok" || kind == "OkCancel")) {
      d.buttons = "Custom";
      d.custom.push_back(ok_label.value_or("Ok"));
      if (kind == "OkCancel") d.custom.push_back(cancel_label.value_or("Cancel"));
    }
    return {};
  }
  if (b.is_object()) {
    // {"ok"}, {"ok", "cancel"} or {"ok", "no", "cancel"}; also the wrapped forms {"OkCustom": ...}.
    if (b.size() == 1 && b.begin().value().is_object()) b = b.begin().value();
    if (b.size() == 1 && b.contains("OkCustom") && b["OkCustom"].is_string()) b = json{{"ok", b["OkCustom"]}};
    auto text = [&](const char* key) -> std::optional<std::string> {
      if (b.contains(key) && b[key].is_string()) return b[key].get<std::string>();
      return std::nullopt;
    };
    auto ok = text("ok"), cancel = text("cancel"), no = text("no");
    if (!ok) return make_error("custom message buttons need an `ok` label");
    d.buttons = "Custom";
    d.custom.push_back(*ok);
    if (cancel) d.custom.push_back(*cancel);
    if (no) {
      if (!cancel) return make_error("custom message buttons with `no` need a `cancel` label");
      d.custom.push_back(*no);
    }
    return {};
  }
  return make_error("message buttons must be a name or custom labels");
}

}  // namespace

void DialogService::register_commands(CommandRegistry& r) {
  r.add("plugin:dialog|message", [](Invoke& invoke) {
    auto prepared = [&]() -> Result<MessageDialog> {
      MessageDialog d;
      TARVEX_TRY(message, invoke.arg<std::string>("message"));
      TARVEX_TRY(title, invoke.optional_arg<std::string>("title"));
      TARVEX_TRY(kind, invoke.optional_arg<std::string>("kind"));
      d.message = std::move(message);
      d.title = title.value_or(invoke.app_handle().config().product_name);
      d.kind = kind.value_or("info");
      if (d.kind != "info" && d.kind != "warning" && d.kind != "error")
        return make_error("unknown message kind `" + d.kind + "`: expected info, warning or error");
      TARVEX_CHECK(read_buttons(invoke, d));
      if (invoke.app_handle().get_window(invoke.request().window_label)) d.parent_label = invoke.request().window_label;
      return d;
    }();
    if (!prepared) {
      invoke.reject(prepared.error().message);
      return;
    }
    // The answer comes when the user closes the box; the call is answered then.
    auto core = invoke.app_handle().core();
    Invoke pending = invoke;
    core->on_loop([&] {
      core->backend->message_dialog(prepared.value(), [pending](std::string result) mutable {
        pending.resolve(json(std::move(result)));
      });
    });
  });
}

}  // namespace tarvex::shell
