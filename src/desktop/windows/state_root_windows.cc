// The state root under the user's local application-data folder, and the
// service credential in the Windows Credential Manager.
#include "desktop/windows/state_root_windows.h"

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>
#include <wincred.h>

#include <string_view>

#include "desktop/state_root.h"
#include "desktop/volumes.h"
#include "desktop/windows/wide_text.h"

namespace fs = std::filesystem;

namespace tessel {
namespace {

// None when the call fails or reports an empty path; the returned buffer is freed whether or not
// the call succeeded.
std::optional<fs::path> known_folder(REFKNOWNFOLDERID id) {
  wchar_t* path = nullptr;
  HRESULT result = SHGetKnownFolderPath(id, 0, nullptr, &path);
  std::optional<fs::path> folder;
  if (SUCCEEDED(result) && path != nullptr && path[0] != L'\0') folder = fs::path(path);
  CoTaskMemFree(path);
  return folder;
}

// "user.NovatrailTessel": the entry's target name.
std::wstring target_name(std::string_view user) {
  return utf8_to_wide(std::string(user) + "." + std::string(kCredentialService));
}

// The secret as stored: UTF-16 little-endian, no terminator. None when the
// bytes are not well-formed UTF-16.
std::optional<std::string> decode_secret(const BYTE* bytes, DWORD size) {
  // An odd byte count cannot be whole UTF-16 units.
  if (size % 2 != 0) return std::nullopt;
  std::wstring text;
  text.reserve(size / 2);
  // Little-endian: bytes 0x41 0x00 give the unit L'A'.
  for (DWORD i = 0; i < size; i += 2) text += static_cast<wchar_t>(bytes[i] | (bytes[i + 1] << 8));
  for (size_t i = 0; i < text.size(); ++i) {
    wchar_t unit = text[i];
    // A high surrogate followed by a low one is a valid pair and both are stepped over; any other
    // surrogate, such as a lone 0xDC00 or a high one at the end, rejects the secret.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      return std::nullopt;
    }
  }
  return wide_to_utf8(text);
}

}  // namespace

KnownFolders read_known_folders() {
  return KnownFolders{known_folder(FOLDERID_LocalAppData), known_folder(FOLDERID_RoamingAppData)};
}

Result<fs::path> state_root_from(const KnownFolders& folders) {
  // Both folders are required, though only the local one goes into the path.
  if (!folders.local_app_data || !folders.roaming_app_data) {
    return Error{"Profil utilisateur indisponible"};
  }
  return refuse_onedrive(*folders.local_app_data / "Novatrail" / "NovatrailTessel" / "data");
}

Result<fs::path> resolve_state_root() {
  return state_root_from(read_known_folders());
}

Result<fs::path> refuse_onedrive(fs::path state_root) {
  // Unicode lower-casing of the whole path, unpaired surrogates as U+FFFD.
  std::wstring text = utf8_to_wide(path_text(state_root));
  // An empty path has nothing to match and is returned as is.
  if (!text.empty()) {
    // The first call, with no output buffer, returns the length needed; the second fills a buffer
    // of that length.
    int length = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, text.c_str(),
                               static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr, 0);
    if (length <= 0) return last_system_error();
    std::wstring lower(static_cast<size_t>(length), L'\0');
    LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, text.c_str(),
                  static_cast<int>(text.size()), lower.data(), length, nullptr, nullptr, 0);
    // The match is a substring anywhere in the lower-cased path, so a folder named "OneDrive -
    // Work" at any depth is refused.
    if (lower.find(L"onedrive") != std::wstring::npos) {
      return Error{"Le cache ne peut pas être dans OneDrive"};
    }
  }
  return state_root;
}

Result<std::string> load_credential(std::string_view user) {
  std::wstring target = target_name(user);
  PCREDENTIALW credential = nullptr;
  // A missing entry fails here and its system error is returned.
  if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &credential)) return last_system_error();
  std::optional<std::string> secret =
      decode_secret(credential->CredentialBlob, credential->CredentialBlobSize);
  // The credential is freed before the decoding is checked, so both outcomes release it.
  CredFree(credential);
  if (!secret) return Error{"The stored credential is not valid UTF-16"};
  return *secret;
}

Status store_credential(std::string_view user, std::string_view secret) {
  std::wstring target = target_name(user);
  std::wstring user_name = utf8_to_wide(user);
  std::wstring text = utf8_to_wide(secret);
  std::string blob;
  blob.reserve(text.size() * 2);
  // Each UTF-16 unit is written low byte first with no terminator, the layout decode_secret reads
  // back, so the blob holds two bytes per unit.
  for (wchar_t unit : text) {
    blob += static_cast<char>(unit & 0xFF);
    blob += static_cast<char>((unit >> 8) & 0xFF);
  }
  CREDENTIALW credential = {};
  credential.Type = CRED_TYPE_GENERIC;
  credential.TargetName = target.data();
  credential.UserName = user_name.data();
  credential.CredentialBlobSize = static_cast<DWORD>(blob.size());
  credential.CredentialBlob = reinterpret_cast<BYTE*>(blob.data());
  credential.Persist = CRED_PERSIST_ENTERPRISE;
  // CredWriteW replaces an entry of the same target and type as a whole, and
  // leaves it as it was when it refuses.
  if (!CredWriteW(&credential, 0)) return last_system_error();
  return ok_status();
}

}  // namespace tessel
