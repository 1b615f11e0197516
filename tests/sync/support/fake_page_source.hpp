// A LogPageSource that serves scripted pages by endpoint type and cursor and
// records every query it is asked, standing in for the Admin API client.
#pragma once

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api_client/log_page.hpp"
#include "api_client/log_page_source.hpp"
#include "api_client/log_query.hpp"
#include "utils/json_value.hpp"

namespace qls::sync::testing_support {

// A page of records {"n": first..} whose next cursor is `next_cursor`.
inline api_client::LogPage make_page(int first, int count,
                                     std::optional<std::string> next_cursor = std::nullopt) {
  utils::json::Array records;
  for (int i = 0; i < count; ++i)
    records.push_back(utils::json::parse("{\"n\":" + std::to_string(first + i) + "}"));
  utils::json::Object meta;
  if (next_cursor) meta.emplace_back("next_cursor", *next_cursor);
  utils::json::Object result{{"data", utils::json::Value(std::move(records))},
                             {"meta", utils::json::Value(std::move(meta))}};
  return api_client::LogPage::from_response(
      utils::json::Value(utils::json::Object{{"result", utils::json::Value(std::move(result))}}));
}

// The same read from a response body (records kept as text, as the client
// keeps them), each record padded with a `pad`-byte string to size the page.
inline api_client::LogPage make_body_page(int first, int count, std::size_t pad,
                                          std::optional<std::string> next_cursor = std::nullopt) {
  std::string body = R"({"result":{"data":[)";
  for (int i = 0; i < count; ++i)
    body += (i ? "," : "") + std::string(R"({"n":)") + std::to_string(first + i) + R"(,"pad":")" +
            std::string(pad, 'x') + "\"}";
  body +=
      R"(],"meta":{"next_cursor":)" + (next_cursor ? "\"" + *next_cursor + "\"" : "null") + "}}}";
  return api_client::LogPage::from_body(std::move(body));
}

class FakePageSource final : public api_client::LogPageSource {
 public:
  using Key = std::pair<config::QuvelaEndpointTypeConfig, std::optional<std::string>>;

  // The page answered for a type and cursor (absent cursor: the first page).
  void add(config::QuvelaEndpointTypeConfig type, std::optional<std::string> cursor,
           api_client::LogPage page) {
    pages_.insert_or_assign(Key{type, std::move(cursor)}, std::move(page));
  }
  // Every query of this type fails with `error` on its first page.
  void fail(config::QuvelaEndpointTypeConfig type, std::exception_ptr error) {
    failures_[type] = std::move(error);
  }

  std::unique_ptr<api_client::LogPageIterator> iter_log_pages(
      const api_client::LogQuery& query) override {
    queries.push_back(query);
    return std::make_unique<Iterator>(*this, query);
  }

  std::vector<api_client::LogQuery> queries;
  // When set, every page request waits here first (a stuck API).
  std::function<boost::asio::awaitable<void>()> before_page;

 private:
  // Follows next cursors until a page without one, or without records.
  class Iterator final : public api_client::LogPageIterator {
   public:
    Iterator(FakePageSource& owner, const api_client::LogQuery& query)
        : owner_(owner), type_(query.endpoint_type()), cursor_(query.cursor()) {}

    boost::asio::awaitable<std::optional<api_client::LogPage>> next() override {
      if (done_) co_return std::nullopt;
      if (owner_.before_page) co_await owner_.before_page();
      if (auto failure = owner_.failures_.find(type_); failure != owner_.failures_.end())
        std::rethrow_exception(failure->second);
      auto found = owner_.pages_.find(Key{type_, cursor_});
      if (found == owner_.pages_.end()) {
        done_ = true;
        co_return std::nullopt;
      }
      const api_client::LogPage& page = found->second;
      cursor_ = page.next_cursor();
      if (!cursor_ || page.records_count() == 0) done_ = true;
      co_return page;
    }

   private:
    FakePageSource& owner_;
    config::QuvelaEndpointTypeConfig type_;
    std::optional<std::string> cursor_;
    bool done_ = false;
  };

  std::map<Key, api_client::LogPage> pages_;
  std::map<config::QuvelaEndpointTypeConfig, std::exception_ptr> failures_;
};

}  // namespace qls::sync::testing_support
