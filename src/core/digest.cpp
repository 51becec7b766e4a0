#include "core/digest.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <memory>

#include "core/ascii.h"

namespace core {

std::array<uint8_t, 16> Md5(std::string_view data) {
  // One fetched algorithm for the process, one digest context per thread: the signature check
  // digests every request.
  static EVP_MD* const md5 = [] {
    EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
    if (md == nullptr) std::abort();  // the default provider always has MD5
    return md;
  }();
  struct CtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  thread_local std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  std::array<uint8_t, 16> digest{};
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md5, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) != 1) {
    std::abort();  // only on allocation failure inside OpenSSL
  }
  return digest;
}

std::string Md5Hex(std::string_view data, bool upper) { return Hex(Md5(data), upper); }

}  // namespace core
