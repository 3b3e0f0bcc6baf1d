// The credential store on Linux: one item of the Secret Service (GNOME
// Keyring, KWallet, ...) through libsecret, in the default collection. The
// secret travels only between the store and the caller: never to a file, a
// log or an error text, and there is no fallback to a plain file.

#include <libsecret/secret.h>

#include <string>

#include "desktop/state_root.h"
#include "desktop/utf8.h"

namespace tessel {
namespace {

// The item's schema, named by the application identifier; items are found by
// the service and user attributes.
const SecretSchema* credential_schema() {
  static const SecretSchema schema = {
      "com.novatrail.tessel",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
  };
  return &schema;
}

// The store's own text for a failed call, and frees the error.
Error store_error(GError* error) {
  Error text{error != nullptr && error->message != nullptr ? error->message
                                                           : "Secret Service call failed"};
  g_clear_error(&error);
  return text;
}

bool well_formed_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t n = utf8_sequence_length(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

Result<std::string> load_credential(std::string_view user) {
  const std::string service(kCredentialService);
  const std::string name(user);
  GError* error = nullptr;
  SecretValue* value =
      secret_password_lookup_binary_sync(credential_schema(), nullptr, &error, "service",
                                         service.c_str(), "username", name.c_str(), nullptr);
  if (error != nullptr) return store_error(error);
  if (value == nullptr) return Error{"No credential is stored for this service and user"};
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  std::string secret(bytes, length);
  secret_value_unref(value);
  if (!well_formed_utf8(secret)) return Error{"The stored credential is not valid text"};
  return secret;
}

Status store_credential(std::string_view user, std::string_view secret) {
  const std::string service(kCredentialService);
  const std::string name(user);
  // The entry's label is its target name: the user, a dot, the service.
  const std::string label = name + "." + service;
  // The bytes as given (a secret may hold any character, NUL included).
  SecretValue* value =
      secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  GError* error = nullptr;
  // Replaces an item with the same attributes in the collection.
  gboolean stored = secret_password_store_binary_sync(
      credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &error,
      "service", service.c_str(), "username", name.c_str(), nullptr);
  secret_value_unref(value);
  if (!stored || error != nullptr) return store_error(error);
  return ok_status();
}

}  // namespace tessel
