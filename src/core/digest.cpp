#include "core/digest.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <memory>

#include "core/ascii.h"

namespace core {

namespace {

// Each algorithm is fetched once for the process, and each thread has one digest context per
// algorithm: the signature check digests every request, and a fetch at each use takes a lock
// and a table look-up. Failures are allocation failures inside OpenSSL (the default provider
// always has both algorithms).
const EVP_MD* Fetched(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) std::abort();
  return md;
}

struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_MD_CTX, CtxFree>;

void Check(int ok) {
  if (ok != 1) std::abort();
}

const EVP_MD* Sha256Md() {
  static const EVP_MD* const md = Fetched("SHA256");
  return md;
}

EVP_MD_CTX* Sha256Ctx() {
  thread_local const Ctx ctx(EVP_MD_CTX_new());
  if (!ctx) std::abort();
  return ctx.get();
}

}  // namespace

std::array<uint8_t, 16> Md5(std::string_view data) {
  static const EVP_MD* const md5 = Fetched("MD5");
  thread_local const Ctx ctx(EVP_MD_CTX_new());
  if (!ctx) std::abort();
  std::array<uint8_t, 16> digest{};
  unsigned int len = 0;
  Check(EVP_DigestInit_ex(ctx.get(), md5, nullptr));
  Check(EVP_DigestUpdate(ctx.get(), data.data(), data.size()));
  Check(EVP_DigestFinal_ex(ctx.get(), digest.data(), &len));
  return digest;
}

std::string Md5Hex(std::string_view data, bool upper) { return Hex(Md5(data), upper); }

Sha256::Sha256() { Check(EVP_DigestInit_ex(Sha256Ctx(), Sha256Md(), nullptr)); }

Sha256& Sha256::Update(std::string_view bytes) {
  Check(EVP_DigestUpdate(Sha256Ctx(), bytes.data(), bytes.size()));
  return *this;
}

std::array<uint8_t, 32> Sha256::Final() {
  std::array<uint8_t, 32> digest{};
  unsigned int len = 0;
  Check(EVP_DigestFinal_ex(Sha256Ctx(), digest.data(), &len));
  return digest;
}

}  // namespace core
