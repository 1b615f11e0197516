// Move-only owners of libcurl's handles, so that every way out of a scope
// releases them.
#pragma once

#include <curl/curl.h>

#include <memory>

namespace qls::net::http {

struct CurlEasyDeleter {
  void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
struct CurlMultiDeleter {
  void operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
};
struct CurlSlistDeleter {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};

using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlMulti = std::unique_ptr<CURLM, CurlMultiDeleter>;

// A header list built by appending; curl_slist_append returns the head, which
// changes only on the first append.
class CurlSlist {
 public:
  CurlSlist() = default;
  // Throws std::bad_alloc when libcurl cannot copy the line.
  void append(const char* line);
  curl_slist* get() const noexcept { return list_.get(); }

 private:
  std::unique_ptr<curl_slist, CurlSlistDeleter> list_;
};

// Initialises libcurl once per process (thread-safe); throws
// std::runtime_error when that fails.
void ensure_curl_global_init();

}  // namespace qls::net::http
