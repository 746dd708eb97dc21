/*
 * Seals and opens small byte strings under a per-user key file with AES-256-GCM. Sealing loads the
 * key or creates it; opening only loads it, since a fresh key could never open older data. The key
 * is read from disk on each call and nothing is cached, so processes agree through the file alone.
 * Creation settles races by hard link, and the losers use the winner's key. Blob offsets are
 * computed alike in both directions and must change together.
 */
#include "platform/dpapi.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include "core/errno_text.hpp"
#include "platform/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

namespace varnica::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kKeySize = 32;
// Twelve bytes is OpenSSL's default GCM nonce length, so no call sets it; another size would need
// one.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// The first byte of every blob; a later format would take another value.
constexpr std::uint8_t kFormatV1 = 1;

Error key_error(const fs::path& path, const std::string& what) {
  return Error::io("Data protection key " + path.string() + ": " + what);
}

// Reads the key; nothing when the file does not exist.
Result<std::optional<Bytes>> read_key(const fs::path& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) {
    // Only a missing file gives the empty result that lets a caller create a key. Any other
    // failure stays an error, so an unreadable key is not taken for an absent one.
    if (errno == ENOENT) return std::optional<Bytes>{};
    return key_error(path, errno_text(errno));
  }
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return key_error(path, errno_text(errno));
  // A key of the wrong size is refused rather than padded or cut.
  if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kKeySize)) {
    return key_error(path, "not a " + std::to_string(kKeySize) + "-byte key file");
  }
  Bytes key(kKeySize);
  std::size_t got = 0;
  while (got < kKeySize) {
    const ssize_t n = ::read(file.fd, key.data() + got, kKeySize - got);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file became shorter after fstat, and errno says nothing about that.
    if (n <= 0) return key_error(path, n < 0 ? errno_text(errno) : "short read");
    got += static_cast<std::size_t>(n);
  }
  return std::optional<Bytes>(std::move(key));
}

// write may accept only part of the data, so the loop goes on from `done`; an interrupted call is
// repeated.
Result<void> write_all(int fd, const Bytes& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error::io(n < 0 ? errno_text(errno) : "write accepted no bytes");
    done += static_cast<std::size_t>(n);
  }
  return ok();
}

// Makes a new key without ever replacing one: the key is written to a private temporary file
// and hard-linked into place, which fails when another process got there first; that key
// is then used.
Result<Bytes> create_key(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return key_error(path, "cannot create its folder: " + ec.message());
  ::chmod(path.parent_path().c_str(), 0700);

  Bytes key(kKeySize);
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    return key_error(path, "no random bytes available");
  }
  // Eight random bytes give a 16-digit hex suffix, which keeps concurrent creators on separate
  // temporary files.
  unsigned char tag[8];
  if (RAND_bytes(tag, sizeof tag) != 1) return key_error(path, "no random bytes available");
  std::string suffix;
  for (unsigned char b : tag) suffix += fmt::format("{:02x}", b);
  // The name extends the key's own path, so both lie in one folder, as a hard link cannot cross
  // file systems.
  const fs::path tmp = path.string() + "." + suffix + ".tmp";
  {
    // O_EXCL refuses an existing name, and mode 0600 applies from the moment the file appears. The
    // block closes the descriptor before the link is made.
    UniqueFd file(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (file.fd < 0) return key_error(path, errno_text(errno));
    auto written = write_all(file.fd, key);
    // Synced before it is linked, so the final name is not given to a key whose bytes have yet to
    // reach the disk.
    if (written && ::fsync(file.fd) != 0) written = Error::io(errno_text(errno));
    if (!written) {
      ::unlink(tmp.c_str());
      return key_error(path, written.error().message);
    }
  }
  const int linked = ::link(tmp.c_str(), path.c_str());
  // Saved because the unlink below may overwrite errno.
  const int link_errno = errno;
  ::unlink(tmp.c_str());
  // After a successful link the key has two names, and removing the temporary one leaves the final
  // one intact.
  if (linked == 0) return key;
  if (link_errno != EEXIST) return key_error(path, errno_text(link_errno));
  // Another creator won. Its key must be returned, not ours, or data sealed with ours could not be
  // opened later.
  auto existing = VARNICA_TRY(read_key(path));
  if (!existing) return key_error(path, "vanished while being created");
  return std::move(*existing);
}

Result<Bytes> load_or_create_key() {
  const fs::path path = VARNICA_TRY(user_protection_key_path());
  auto existing = VARNICA_TRY(read_key(path));
  if (existing) return std::move(*existing);
  return create_key(path);
}

Result<Bytes> load_existing_key() {
  const fs::path path = VARNICA_TRY(user_protection_key_path());
  auto existing = VARNICA_TRY(read_key(path));
  if (!existing) return key_error(path, "does not exist, so the data cannot be opened");
  return std::move(*existing);
}

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

const unsigned char* as_uchar(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

Result<fs::path> user_protection_key_path() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  fs::path base;
  // An empty variable counts as unset here and for HOME.
  if (config && *config) {
    base = config;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = fs::path(home) / ".config";
  } else {
    return Error::io(
        "Cannot locate the data protection key: neither XDG_CONFIG_HOME nor HOME is set");
  }
  return base / "varnica" / "dpapi.key";
}

Result<Bytes> protect_data(std::string_view plaintext, std::string_view entropy) {
  const Bytes key = VARNICA_TRY(load_or_create_key());
  // Five bytes of plaintext make a 34-byte blob: format at 0, nonce at 1 to 12, ciphertext at 13
  // to 17, tag at 18 to 33. GCM does not pad, so the ciphertext is as long as the plaintext.
  Bytes blob(1 + kNonceSize + plaintext.size() + kTagSize);
  blob[0] = kFormatV1;
  unsigned char* nonce = blob.data() + 1;
  unsigned char* cipher = nonce + kNonceSize;
  // GCM requires a different nonce for each message under one key, as repeating one breaks both
  // secrecy and authentication.
  if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) {
    return Error::io("Data protection failed: no random bytes available");
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The order matters: key and nonce, then the entropy, then the plaintext, then the tag, which
  // exists only after the final step. A null output buffer marks the entropy as associated data,
  // which is authenticated but not stored in the blob. The first failure stops the chain,
  // including a context that could not be allocated.
  const bool sealed =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, as_uchar(entropy),
                        static_cast<int>(entropy.size())) == 1 &&
      EVP_EncryptUpdate(ctx.get(), cipher, &len, as_uchar(plaintext),
                        static_cast<int>(plaintext.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), cipher + len, &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          cipher + plaintext.size()) == 1;
  if (!sealed) return Error::io("Data protection failed: the cipher refused the data");
  return blob;
}

Result<Bytes> unprotect_data(const Bytes& blob, std::string_view entropy) {
  // The size test comes first, so blob[0] is not read from an empty blob and the subtraction below
  // cannot wrap. The minimum is 29 bytes, which is a sealed empty plaintext.
  if (blob.size() < 1 + kNonceSize + kTagSize || blob[0] != kFormatV1) {
    return Error::io("Protected data is not in a known format");
  }
  const Bytes key = VARNICA_TRY(load_existing_key());
  const unsigned char* nonce = blob.data() + 1;
  const unsigned char* cipher = nonce + kNonceSize;
  // A 34-byte blob leaves 34 - 1 - 12 - 16 = 5 bytes of ciphertext.
  const std::size_t cipher_size = blob.size() - 1 - kNonceSize - kTagSize;
  // Copied because the control call takes a non-const pointer, while the blob is const.
  Bytes tag(cipher + cipher_size, cipher + cipher_size + kTagSize);
  Bytes plain(cipher_size);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int final_len = 0;
  // Mirrors the sealing order, with the expected tag set before the final step, which is where it
  // is checked. Until that succeeds, the bytes in `plain` are unverified.
  const bool opened =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, as_uchar(entropy),
                        static_cast<int>(entropy.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), plain.data(), &len, cipher, static_cast<int>(cipher_size)) ==
          1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &final_len) == 1;
  if (!opened) {
    // Decryption may already have written unverified plaintext, so it is wiped before the buffer
    // is freed.
    OPENSSL_cleanse(plain.data(), plain.size());
    return Error::io(
        "Protected data could not be opened: it was sealed for another user or key, or it was "
        "changed");
  }
  return plain;
}

}  // namespace varnica::platform
