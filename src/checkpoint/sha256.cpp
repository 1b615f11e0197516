/*
 * Hashes the bytes in one pass through OpenSSL's EVP interface and turns a failure of any step
 * into one exception.
 */
#include "checkpoint/sha256.hpp"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

#include "utils/text.hpp"

namespace qls::checkpoint {

std::string sha256_hex(std::string_view data) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1)
    throw std::runtime_error("SHA-256 computation failed.");
  // length is 32 for SHA-256, so the unused rest of the buffer stays out of the text.
  return utils::to_lower_hex(std::span<const unsigned char>(digest, length));
}

}  // namespace qls::checkpoint
