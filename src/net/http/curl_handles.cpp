/*
 * Builds libcurl header lists under one owner and runs libcurl's global set-up once.
 */
#include "net/http/curl_handles.hpp"

#include <mutex>
#include <new>
#include <stdexcept>

namespace qls::net::http {

void CurlSlist::append(const char* line) {
  curl_slist* head = curl_slist_append(list_.get(), line);
  // On failure the earlier lines stay owned by list_ and are freed with it.
  if (head == nullptr) throw std::bad_alloc();
  if (!list_) list_.reset(head);
}

void ensure_curl_global_init() {
  static std::once_flag once;
  // Kept so that later calls after a failed set-up throw again instead of going on.
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK) throw std::runtime_error("libcurl could not be initialised.");
}

}  // namespace qls::net::http
