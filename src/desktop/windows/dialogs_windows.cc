#include "desktop/windows/dialogs_windows.h"

#include <objbase.h>
#include <shobjidl.h>

#include "desktop/dialogs.h"
#include "desktop/windows/wide_text.h"

namespace tessel {
namespace {

constexpr char kPickerTitle[] = "Novatrail — sélectionner les médias";
constexpr char kPairingTitle[] = "Associer Novatrail Desktop";

// Releases a COM interface when it goes.
template <typename T>
struct ComRef {
  T* p = nullptr;
  ~ComRef() {
    if (p != nullptr) p->Release();
  }
};

// COM for the calling thread, for as long as the dialog is open.
class ComScope {
 public:
  ComScope()
      : result_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
  ~ComScope() {
    if (SUCCEEDED(result_)) CoUninitialize();
  }
  // RPC_E_CHANGED_MODE: the thread already runs COM in another mode, which
  // the dialog accepts too.
  bool ok() const { return SUCCEEDED(result_) || result_ == RPC_E_CHANGED_MODE; }

 private:
  HRESULT result_;
};

}  // namespace

std::optional<std::wstring> show_folder_dialog(const std::wstring& title) {
  ComScope com;
  if (!com.ok()) return std::nullopt;
  ComRef<IFileOpenDialog> dialog;
  if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                              IID_PPV_ARGS(&dialog.p)))) {
    return std::nullopt;
  }
  if (FAILED(dialog.p->SetOptions(FOS_PICKFOLDERS)) || FAILED(dialog.p->SetTitle(title.c_str()))) {
    return std::nullopt;
  }
  // Cancel and closing the dialog come back as failures too.
  if (FAILED(dialog.p->Show(nullptr))) return std::nullopt;
  ComRef<IShellItem> item;
  if (FAILED(dialog.p->GetResult(&item.p))) return std::nullopt;
  wchar_t* path = nullptr;
  // A virtual location (a library, a network view) has no file-system path.
  if (FAILED(item.p->GetDisplayName(SIGDN_FILESYSPATH, &path)) || path == nullptr) {
    return std::nullopt;
  }
  std::wstring chosen(path);
  CoTaskMemFree(path);
  return chosen;
}

std::optional<std::filesystem::path> pick_media_folder_with(const FolderPicker& picker) {
  std::optional<std::wstring> chosen = picker(utf8_to_wide(kPickerTitle));
  if (!chosen || chosen->empty()) return std::nullopt;
  return std::filesystem::path(*chosen);
}

bool confirm_pairing_with(const std::string& origin, const MessageBoxCall& message_box) {
  std::string text = "Autoriser " + origin + " à piloter cet Agent et les médias sélectionnés ?";
  return message_box(utf8_to_wide(text), utf8_to_wide(kPairingTitle),
                     MB_YESNO | MB_ICONINFORMATION) == IDYES;
}

std::optional<std::filesystem::path> pick_media_folder() {
  return pick_media_folder_with(show_folder_dialog);
}

bool confirm_pairing(const std::string& origin) {
  return confirm_pairing_with(origin,
                              [](const std::wstring& text, const std::wstring& title, UINT type) {
                                return MessageBoxW(nullptr, text.c_str(), title.c_str(), type);
                              });
}

}  // namespace tessel
