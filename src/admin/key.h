// The validator administrator's Ed25519 key pair: generation, its file, its public forms and
// signing.
//
// The public key travels as 44 characters of padded standard base64 (the node's setting
// "validator_admin_pub_key" takes it in that form); the administrator's address, which a
// validator change must carry as its creator, is the first 20 bytes of the SHA-256 digest of
// the 32 key bytes in upper-case hexadecimal.
//
// Thread-safety: plain functions over values; safe from any thread once libsodium is
// initialised (see InitCrypto).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace norvask::admin {

inline constexpr size_t kPubKeySize = 32;
inline constexpr size_t kSecretKeySize = 64;  // libsodium's form: 32-byte seed, then public key
inline constexpr size_t kSignatureSize = 64;
inline constexpr size_t kAddressSize = 20;

// Raw key bytes.
struct AdminKey {
  std::string PubKey;     // kPubKeySize bytes
  std::string SecretKey;  // kSecretKeySize bytes
};

// Initialises libsodium; call once before anything below. Fails only when the library cannot
// find a source of randomness.
Status InitCrypto();

AdminKey GenerateKey();

// The public key in the node's encoding (base64).
std::string PubKeyText(const AdminKey& key);
// The administrator's address of a 32-byte public key: 40 upper-case hex digits.
std::string Address(std::string_view pubKey);

// Writes the key to a new file readable by its owner alone (mode 0600). An existing file is
// never replaced: overwriting would lose the only copy of a key that nodes trust.
Status WriteKeyFile(const std::string& path, const AdminKey& key);
// Reads a file written by WriteKeyFile and checks that its halves belong together.
Result<AdminKey> ReadKeyFile(const std::string& path);

// The detached Ed25519 signature (kSignatureSize bytes) of `message`.
std::string Sign(const AdminKey& key, std::string_view message);

}  // namespace norvask::admin
