/*
 * Handles an Ed25519 key pair held as raw bytes in two strings of fixed size. WriteKeyFile turns a
 * pair into one line of JSON with both keys in base64, and ReadKeyFile brings it back, accepting
 * it only if the stored public key equals the one libsodium takes from the secret key. Address and
 * PubKeyText derive the public forms, and Sign uses the secret key alone. No function here
 * initialises libsodium on its own, so InitCrypto has to come before the others.
 */
#include "admin/key.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/fs.h"
#include "base/gotext.h"
#include "json/decode.h"
#include "json/writer.h"

namespace norvask::admin {
namespace {

// A key file is a few hundred bytes; anything far larger is not one.
constexpr size_t kMaxKeyFileSize = 64 << 10;

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// The size is checked after each chunk, so a huge or endless input stops after at most 4096 bytes
// beyond the limit. A file of exactly kMaxKeyFileSize bytes still passes.
Result<std::string> readSmallFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may change errno, so the cause of the failed read is kept first.
      int err = errno;
      ::close(fd);
      return Fail(PathError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kMaxKeyFileSize) {
      ::close(fd);
      return Fail(fmt::format("{}: not a key file (larger than {} bytes)", path, kMaxKeyFileSize));
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

Status InitCrypto() {
  // sodium_init returns 1 when the library is already initialised; only a negative result is a
  // failure.
  if (sodium_init() < 0) return Fail("libsodium could not be initialised");
  return {};
}

AdminKey GenerateKey() {
  // libsodium writes through bare pointers and checks no lengths, so both strings must have their
  // full size before the call.
  AdminKey key{std::string(kPubKeySize, '\0'), std::string(kSecretKeySize, '\0')};
  crypto_sign_ed25519_keypair(reinterpret_cast<unsigned char*>(key.PubKey.data()),
                              reinterpret_cast<unsigned char*>(key.SecretKey.data()));
  return key;
}

std::string PubKeyText(const AdminKey& key) { return Base64Std(key.PubKey); }

std::string Address(std::string_view pubKey) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, bytes(pubKey), pubKey.size());
  return UpperHex(std::string_view(reinterpret_cast<const char*>(digest), kAddressSize));
}

Status WriteKeyFile(const std::string& path, const AdminKey& key) {
  json::Writer w;
  w.BeginObject();
  w.Key("address").String(Address(key.PubKey));
  w.Key("pub_key").String(Base64Std(key.PubKey));
  w.Key("priv_key").String(Base64Std(key.SecretKey));
  w.EndObject();
  std::string text = w.Take() + "\n";

  // O_EXCL: the check for an existing file and the creation are one step.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return Fail(fmt::format("{} already exists; not overwriting it", path));
    return Fail(PathError("open", path, errno));
  }
  // The mode above passes through the umask, which can only take bits away; set it exactly.
  Status s = ::fchmod(fd, 0600) == 0 ? Status{} : Fail(PathError("chmod", path, errno));
  // From here each step runs only while s is good, so the first error is the one reported.
  if (s) {
    if (int err = WriteAll(fd, text); err != 0) s = Fail(PathError("write", path, err));
  }
  if (s && ::fsync(fd) != 0) s = Fail(PathError("fsync", path, errno));
  // The descriptor is closed on every path, but a close error counts only when nothing failed
  // before it.
  if (::close(fd) != 0 && s) s = Fail(PathError("close", path, errno));
  // An existing file made open fail and returned above, so this can only remove the file created
  // by this call.
  if (!s) ::unlink(path.c_str());  // a half-written key file is worse than none
  return s;
}

Result<AdminKey> ReadKeyFile(const std::string& path) {
  auto text = readSmallFile(path);
  if (!text) return std::unexpected(text.error());
  std::string pub, secret;
  auto decoded = json::DecodeObject(*text, "admin.KeyFile",
                                    {json::FieldRef::Bytes("pub_key", &pub),
                                     json::FieldRef::Bytes("priv_key", &secret)});
  if (!decoded) return Fail(fmt::format("{}: not a key file: {}", path, decoded.error()));
  // This must come before the derivation below, which reads kSecretKeySize bytes whatever the
  // string holds.
  if (secret.size() != kSecretKeySize) {
    return Fail(fmt::format("{}: not a key file: priv_key has {} bytes, want {}", path,
                            secret.size(), kSecretKeySize));
  }
  AdminKey key{std::string(kPubKeySize, '\0'), std::move(secret)};
  crypto_sign_ed25519_sk_to_pk(reinterpret_cast<unsigned char*>(key.PubKey.data()),
                               bytes(key.SecretKey));
  // The derived key has kPubKeySize bytes, so a pub_key of another length fails here too and needs
  // no check of its own.
  if (pub != key.PubKey) {
    return Fail(fmt::format("{}: pub_key does not belong to priv_key", path));
  }
  return key;
}

std::string Sign(const AdminKey& key, std::string_view message) {
  std::string sig(kSignatureSize, '\0');
  // The length output is not requested because an Ed25519 signature has a fixed size.
  crypto_sign_ed25519_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                               bytes(message), message.size(), bytes(key.SecretKey));
  return sig;
}

}  // namespace norvask::admin
