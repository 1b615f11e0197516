/*
 * Pins down what a signed admin API request contains: method, URL, body, header order and
 * HMAC-SHA256 signature. Most tests call prepare_signed_request with a shared server, token and
 * key and a frozen clock, so the date header, and with it the signature, is reproducible.
 * build_url, validate_signature_url, build_signature and build_signed_headers are also called
 * directly where one rule can be checked alone. Several tests read the date at header index 3 and
 * the signature at index 4, relying on the order that the first test fixes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "api_client/quvela_admin_api_request_builder.hpp"
#include "exceptions/exceptions.hpp"

namespace qls::api_client {
namespace {

using namespace std::chrono;
using exceptions::QuvelaApiException;
using ::testing::ElementsAre;
using ::testing::Pair;

// SERVER and KEY feed the literal digests below, so changing either means computing those again.
// The token is not an input of build_signature; it travels in its own header.
constexpr std::string_view SERVER = "https://api.quvela.example";
constexpr std::string_view TOKEN = "system-token-1";
constexpr std::string_view KEY = "test-secret-key";
// Signed byte for byte: reordering the keys or adding a space would be equivalent JSON but would
// give another digest.
constexpr std::string_view FIRST_AUDIT_BODY =
    R"({"perPage":100,"sortBy":{"sortField":"createdAt","sortOrder":"asc"}})";

Microseconds at(year_month_day date, seconds time_of_day, microseconds fraction = {}) {
  return sys_days(date) + time_of_day + fraction;
}

// 2025-12-14 12:18:05 UTC, zone attached.
Clock fixed_clock(std::optional<minutes> offset = minutes{0},
                  Microseconds wall = at(2025y / 12 / 14, 12h + 18min + 5s)) {
  // Captures by copy, so the clock stays valid after fixed_clock returns and gives the same
  // instant on each call. An offset of nullopt stands for a clock without a zone.
  return [=] { return DateTime{wall, offset}; };
}

// Expected digests were computed independently with
// `printf '%s' "$signed_string" | openssl dgst -sha256 -hmac test-secret-key`.
TEST(RequestBuilderTest, SignsTheFirstAuditPageLikeTheReferenceDigest) {
  const auto request = prepare_signed_request(SERVER, TOKEN, KEY, "GET", "/api/admin/logs/audit",
                                              FIRST_AUDIT_BODY, fixed_clock());
  EXPECT_EQ(request.method(), "GET");
  EXPECT_EQ(request.url(), "https://api.quvela.example/api/admin/logs/audit");
  EXPECT_EQ(request.body(), FIRST_AUDIT_BODY);
  EXPECT_EQ(request.content(), std::optional<std::string_view>(FIRST_AUDIT_BODY));
  // ElementsAre checks order and count as well as content, so a new or moved header fails here
  // before it confuses the tests that use fixed indexes.
  EXPECT_THAT(
      request.headers(),
      ElementsAre(
          Pair("Accept", "application/json"), Pair("X-Quvela-System-Token", "system-token-1"),
          Pair("Content-Type", "application/json"), Pair("X-Date", "Sun, 14 Dec 2025 12:18:05 GMT"),
          Pair("X-Quvela-Signature",
               "4bc4a3e5dccc5d10c94a51f7238d48ea7639b0c7014378dfe9d994cc6d988c12")));
}

TEST(RequestBuilderTest, EmptyBodySignsMethodUrlAndDateOnlyAndHasNoPayload) {
  const auto request =
      prepare_signed_request(SERVER, TOKEN, KEY, "GET", "api/admin/logs/phone", "", fixed_clock());
  // An empty body becomes an absent payload, not a present but empty one. Content-Type is still
  // sent.
  EXPECT_EQ(request.content(), std::nullopt);
  // The lower-case name finds "Content-Type", so header lookup must ignore case.
  EXPECT_EQ(find_header(request.headers(), "content-type"),
            std::optional<std::string_view>("application/json"));
  EXPECT_EQ(find_header(request.headers(), HEADER_QUVELA_SIGNATURE),
            std::optional<std::string_view>(
                "8ebfd1296323a7bd75b7a02dff394435ef42e3f728db6aa8f36d73fc51a16d86"));
}

TEST(RequestBuilderTest, NonAsciiBodyEntersTheHmacAsItsUtf8Bytes) {
  // Escapes are not processed in a raw literal, so the two UTF-8 bytes of the accented letter sit
  // in an ordinary literal that the compiler joins to the first.
  const std::string body =
      R"({"perPage":100,"sortBy":{"sortField":"createdAt","sortOrder":"asc"},"filterBy":{"search":"Zo)"
      "\xC3\xAB\"}}";
  EXPECT_EQ(build_signature(KEY, "get", "https://api.quvela.example/api/admin/logs/audit", body,
                            "Sun, 14 Dec 2025 12:18:05 GMT"),
            "e135ec3c3af129687f60f0b763b98e50de28c30dd001b97bf00d670b364e01c8");
}

TEST(RequestBuilderTest, MethodIsTrimmedAndUpperCasedEverywhere) {
  const auto lower = prepare_signed_request(SERVER, TOKEN, KEY, " get ", "/api/admin/logs/audit",
                                            FIRST_AUDIT_BODY, fixed_clock());
  const auto upper = prepare_signed_request(SERVER, TOKEN, KEY, "GET", "/api/admin/logs/audit",
                                            FIRST_AUDIT_BODY, fixed_clock());
  EXPECT_EQ(lower.method(), "GET");
  // Equal headers include equal signatures, so the method has to be normalised before it is
  // signed, not just before it is stored.
  EXPECT_EQ(lower.headers(), upper.headers());
}

TEST(RequestBuilderTest, PathFormsGiveOneUrlAndTheRecordKeepsTheCallersPath) {
  for (std::string_view path :
       {"api/admin/logs/phone", "/api/admin/logs/phone", "  /api/admin/logs/phone  "}) {
    SCOPED_TRACE(path);
    const auto request = prepare_signed_request(SERVER, TOKEN, KEY, "GET", path, "", fixed_clock());
    EXPECT_EQ(request.url(), "https://api.quvela.example/api/admin/logs/phone");
    // The stored path keeps its surrounding spaces and its missing or present slash; only the URL
    // is built from the trimmed form.
    EXPECT_EQ(request.path(), path);
  }
}

TEST(RequestBuilderTest, BuildUrlJoinsWithExactlyOneSlash) {
  struct Case {
    std::string_view server, path, url;
  };
  for (const auto& c : {
           Case{"https://h.example", "api/admin/logs/audit",
                "https://h.example/api/admin/logs/audit"},
           Case{"https://h.example/", "api/admin/logs/audit",
                "https://h.example/api/admin/logs/audit"},
           Case{"https://h.example///", "/api/admin/logs/audit",
                "https://h.example/api/admin/logs/audit"},
           // Nothing else is changed: no encoding, no slash merging, query kept.
           Case{"https://h.example", "a//b c?x=1", "https://h.example/a//b c?x=1"},
       }) {
    EXPECT_EQ(build_url(c.server, c.path), c.url) << c.server << " + " << c.path;
  }
}

TEST(RequestBuilderTest, RefusesWithExactMessagesBeforeAnythingIsSent) {
  struct Case {
    std::string_view server, method, path, message;
  };
  for (const auto& c : {
           Case{SERVER, " \t", "/x", "Quvela Admin API HTTP method must not be empty."},
           Case{SERVER, "GET", "", "Quvela Admin API path must not be empty."},
           Case{SERVER, "GET", " \u3000 ", "Quvela Admin API path must not be empty."},
           Case{SERVER, "GET", "https://other.example/x",
                "Quvela Admin API path must be relative."},
           Case{SERVER, "GET", " http://other.example/x",
                "Quvela Admin API path must be relative."},
           Case{"api.quvela.example", "GET", "/x",
                "Quvela Admin API signature URL must be absolute."},
           Case{"localhost:8443", "GET", "/x", "Quvela Admin API signature URL must be absolute."},
           Case{"ftp://h.example", "GET", "/x", "Quvela Admin API signature URL must be absolute."},
           Case{"https://", "GET", "/x", "Quvela Admin API signature URL must be absolute."},
           Case{"https://user@:443", "GET", "/x",
                "Quvela Admin API signature URL must be absolute."},
           Case{"", "GET", "/x", "Quvela Admin API signature URL must be absolute."},
           // The method is checked first, then the path, then the URL.
           Case{"bare-host", "", "https://x", "Quvela Admin API HTTP method must not be empty."},
           Case{"bare-host", "GET", "https://x", "Quvela Admin API path must be relative."},
       }) {
    try {
      prepare_signed_request(c.server, TOKEN, KEY, c.method, c.path, "", fixed_clock());
      // Reached only if nothing was thrown. An exception of another type passes the handler below
      // and fails the test as well.
      ADD_FAILURE() << "no error for " << c.server << " " << c.method << " " << c.path;
    } catch (const QuvelaApiException& error) {
      EXPECT_EQ(std::string(error.what()), c.message) << c.server << " " << c.path;
    }
  }
}

TEST(RequestBuilderTest, SignatureUrlAcceptsHttpAndHttpsInAnyCaseWithHost) {
  for (std::string_view url : {"http://h/x", "HTTPS://h.example:8443/x", "https://[::1]:1/x",
                               "https://user:pw@h.example/x"}) {
    // The scheme is compared without regard to case, and a port, a bracketed IPv6 host or user
    // info does not stop the host from being found.
    EXPECT_NO_THROW(validate_signature_url(url)) << url;
  }
}

TEST(RequestBuilderTest, ClockWithoutZoneIsUtcAndZonedClockIsConverted) {
  const auto naive =
      build_signed_headers(TOKEN, KEY, "GET", "https://h/x", "", fixed_clock(std::nullopt));
  // 14:18:05 at +120 minutes is 12:18:05 UTC, the same instant as the naive clock, so the whole
  // header lists match, signature included.
  const auto plus_two =
      build_signed_headers(TOKEN, KEY, "GET", "https://h/x", "",
                           fixed_clock(minutes{120}, at(2025y / 12 / 14, 14h + 18min + 5s)));
  EXPECT_EQ(naive[3].second, "Sun, 14 Dec 2025 12:18:05 GMT");
  EXPECT_EQ(plus_two, naive);
}

TEST(RequestBuilderTest, RequestsInDifferentSecondsDifferInDateAndSignature) {
  const auto first = prepare_signed_request(SERVER, TOKEN, KEY, "GET", "/x", "{}", fixed_clock());
  // One second is the smallest step the date header can show. Since the date is part of the signed
  // data, the signature has to change with it.
  const auto second =
      prepare_signed_request(SERVER, TOKEN, KEY, "GET", "/x", "{}",
                             fixed_clock(minutes{0}, at(2025y / 12 / 14, 12h + 18min + 6s)));
  EXPECT_NE(first.headers()[3].second, second.headers()[3].second);
  EXPECT_NE(first.headers()[4].second, second.headers()[4].second);
}

TEST(RequestBuilderTest, ClockIsReadOncePerRequest) {
  // With two reads, the X-Date header and the signed date could fall on either side of a second
  // boundary and disagree.
  int reads = 0;
  const Clock counting = [&] {
    ++reads;
    return DateTime::utc(at(2025y / 12 / 14, 12h + 18min + 5s));
  };
  prepare_signed_request(SERVER, TOKEN, KEY, "GET", "/x", "", counting);
  EXPECT_EQ(reads, 1);
}

TEST(RequestBuilderTest, DefaultClockDatesTheRequestNow) {
  const auto request = prepare_signed_request(SERVER, TOKEN, KEY, "GET", "/x");
  const auto date = parse_http_date(request.headers()[3].second);
  // ASSERT ends the test here if parsing failed, before the empty optional would be dereferenced.
  ASSERT_TRUE(date.has_value());
  // The header has whole seconds, so the current time is floored to match; the minute of tolerance
  // absorbs a slow run.
  EXPECT_LT(abs(*date - floor<seconds>(system_clock::now())), minutes{1});
}

}  // namespace
}  // namespace qls::api_client
