// SHA-256 through OpenSSL libcrypto.
#pragma once

#include <string>
#include <string_view>

namespace qls::checkpoint {

// The digest of `data` in 64 lowercase hexadecimal characters. Throws
// std::runtime_error only if libcrypto fails.
std::string sha256_hex(std::string_view data);

}  // namespace qls::checkpoint
