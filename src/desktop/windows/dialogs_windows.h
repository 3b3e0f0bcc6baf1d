// The native dialogs on Windows, with the system calls behind a seam so the
// texts and the mapping of the answers can be tested without a desktop.
#ifndef TESSEL_DESKTOP_WINDOWS_DIALOGS_WINDOWS_H_
#define TESSEL_DESKTOP_WINDOWS_DIALOGS_WINDOWS_H_

#include <windows.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tessel {

// Shows a folder picker titled `title`; the chosen item's file-system path,
// or none (cancelled, closed, failed, or a location without such a path).
using FolderPicker = std::function<std::optional<std::wstring>(const std::wstring& title)>;
// MessageBoxW without an owner window: its answer (IDYES, IDNO, 0 on failure...).
using MessageBoxCall =
    std::function<int(const std::wstring& text, const std::wstring& title, UINT type)>;

std::optional<std::filesystem::path> pick_media_folder_with(const FolderPicker& picker);
bool confirm_pairing_with(const std::string& origin, const MessageBoxCall& message_box);

// The system's common file-open dialog in folder mode only, with no starting
// folder, file name, filter or owner.
std::optional<std::wstring> show_folder_dialog(const std::wstring& title);

}  // namespace tessel

#endif  // TESSEL_DESKTOP_WINDOWS_DIALOGS_WINDOWS_H_
