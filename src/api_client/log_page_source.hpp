// The seam through which the producer reads log pages: one lazy sequence of
// pages per query. The Admin API client serves it; tests put fakes here.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "api_client/log_page.hpp"
#include "api_client/log_query.hpp"

namespace qls::api_client {

// A lazy, single-pass sequence of pages. Each next() fetches at most one page,
// only when called; nothing is read ahead.
class LogPageIterator {
 public:
  virtual ~LogPageIterator() = default;

  // The next page, or absent once the sequence has ended (and on every call
  // after that). Throws the failure of the page request, or of the sequence
  // itself, after the pages already handed out; the sequence is over then.
  virtual boost::asio::awaitable<std::optional<LogPage>> next() = 0;
};

class LogPageSource {
 public:
  virtual ~LogPageSource() = default;

  // The pages of `query`, following next cursors. Nothing is requested until
  // the first next(). The source must outlive the iterator.
  virtual std::unique_ptr<LogPageIterator> iter_log_pages(const LogQuery& query) = 0;
};

}  // namespace qls::api_client
