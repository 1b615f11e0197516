// Drives the Admin API simulator as its users do: a real HTTPS client
// (libcurl, verifying the test CA) sends signed requests; the plain control
// port injects faults and appends records.
#include <curl/curl.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"
#include "utils/json_value.hpp"

// Each test starts its own simulator process through Simulator, which learns the ports from files
// the process writes and ends it with SIGTERM. Page requests go through signed_get() over HTTPS
// and faults, new records and counters through control() over plain HTTP; both end in perform(),
// which fills a Reply. read_page() turns a good Reply into records and a cursor, and with_cursor()
// puts that cursor into the next request. The processes share only the certificates of cert_dir(),
// so counters and queued faults start afresh in each test.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace json = qls::utils::json;
namespace test_support = qls::test_support;
using ::testing::HasSubstr;

const std::string SIMULATOR = std::string(QLS_BINARY_DIR) + "/tools/quvela_api_simulator";

// Gives an empty string when the file cannot be opened, so callers that need content must know
// that it exists.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The temporary stream is flushed and closed at the end of the statement, so a process started
// afterwards reads the whole text.
void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Builds the HTTP date form in UTC, for example "Thu, 01 Jan 1970 00:00:00 GMT" for 0. Day and
// month names come from the tables below, so the locale cannot change them. tm_wday counts from
// Sunday as 0, tm_mon from January as 0 and tm_year from 1900, which fixes the order of the tables
// and the 1900 added.
std::string http_date(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday],
                tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// HMAC-SHA256 as lower-case hex: the 32 digest bytes become 64 characters. HMAC sets n to the
// digest length, so the loop does not read the unused rest of the buffer.
std::string hmac_hex(const std::string& key, const std::string& message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &n);
  std::string out;
  char hex[3];
  for (unsigned int i = 0; i < n; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", digest[i]);
    out += hex;
  }
  return out;
}

// Keeps transport and HTTP results apart: code tells whether libcurl got an answer at all, status
// is the HTTP status and stays 0 when none came. An HTTP error such as 503 still has code
// CURLE_OK.
struct Reply {
  long status = 0;
  std::string body;
  std::string headers;
  CURLcode code = CURLE_OK;
};

// The certificates are made once for the whole test program and removed at its end.
const fs::path& cert_dir() {
  // The static below runs this constructor on the first call only. If the script fails, the
  // exception leaves the static uninitialised, and the next call tries again with a new directory.
  struct Certs {
    test_support::TempDir dir{"qls-sim-certs"};
    Certs() {
      // The quotes keep paths with spaces whole. The space after the first 2 makes it an argument
      // of the script; written as 2>/dev/null it would be a redirection.
      const std::string command = "bash '" + std::string(QLS_SOURCE_DIR) +
                                  "/scripts/make-test-certs.sh' '" + dir.path().string() +
                                  "' 2 >/dev/null 2>&1";
      if (std::system(command.c_str()) != 0) throw std::runtime_error("make-test-certs.sh failed");
    }
  };
  static const Certs certs;
  return certs.dir.path();
}

// One simulator process on free ports, stopped with the object.
class Simulator {
 public:
  // Returns only once the process has written its HTTPS port file, so a test can send requests at
  // once. The extra arguments follow the fixed ones; a failed start throws.
  explicit Simulator(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {SIMULATOR,
                                     "--cert",
                                     (cert_dir() / "server.pem").string(),
                                     "--key",
                                     (cert_dir() / "server.key").string(),
                                     "--port-file",
                                     (dir_ / "port").string(),
                                     "--control-port",
                                     "0",
                                     "--control-port-file",
                                     (dir_ / "control-port").string(),
                                     "--base-time",
                                     "2026-01-01 00:00:00"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // The pointers lead into the strings of argv, which must not change from here until the spawn.
    // posix_spawn finds the end of the arguments by the null pointer.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = (dir_ / "simulator.log").string();
    // Sends the child's stderr to a log file, whose text the failure messages of the constructor
    // and destructor quote.
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (::posix_spawn(&pid_, SIMULATOR.c_str(), &actions, nullptr, args.data(), environ) != 0)
      throw std::runtime_error("cannot start the simulator");
    posix_spawn_file_actions_destroy(&actions);
    // Waits up to 1000 times 10 ms, about ten seconds. waitpid with WNOHANG returns 0 while the
    // child runs, so an early exit is reported at once with its log instead of after the full
    // wait.
    for (int i = 0; i < 1000 && !fs::exists(dir_ / "port"); ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // The child has been reaped, so its pid must not be signalled or waited for again.
        pid_ = -1;
        throw std::runtime_error("simulator exited: " + read_text(log));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!fs::exists(dir_ / "port")) throw std::runtime_error("simulator never listened");
    // Only the HTTPS port file was waited for, so the simulator has to write the control port file
    // before it. stoi throws on empty text.
    port_ = std::stoi(read_text(dir_ / "port"));
    control_port_ = std::stoi(read_text(dir_ / "control-port"));
    // Each handle keeps its own connections. Signed requests therefore reuse one TLS connection,
    // which the tests count, however many control calls come in between.
    curl_ = curl_easy_init();
    control_curl_ = curl_easy_init();
  }
  // Closes the client's connections before asking the process to stop, then waits for it so that
  // its log is complete. The temporary directory is a member and goes only after this body, so the
  // log can still be read. ADD_FAILURE marks the running test as failed without throwing, which a
  // destructor must not do.
  ~Simulator() {
    curl_easy_cleanup(curl_);
    curl_easy_cleanup(control_curl_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      // Death by the signal itself also counts as a failure: the simulator has to catch SIGTERM
      // and exit with 0.
      int status = 0;
      ::waitpid(pid_, &status, 0);
      // A crash or a sanitizer report ends the process otherwise than SIGTERM's orderly exit.
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        ADD_FAILURE() << "simulator ended badly: " << read_text(dir_ / "simulator.log");
    }
  }

  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

  // A GET with the five headers, signed as the service expects unless a test alters them.
  Reply signed_get(const std::string& path, const std::string& body,
                   const std::string& token = "test-system-token",
                   const std::string& key = "test-secret-key",
                   std::time_t when = std::time(nullptr), bool omit_signature = false) {
    // Made once, because the X-Date header and the signed text must hold the same string; a second
    // call could fall into the next second.
    const std::string date = http_date(when);
    const std::string url = base_url() + path;
    std::vector<std::string> headers = {"Accept: application/json",
                                        "X-Quvela-System-Token: " + token,
                                        "Content-Type: application/json", "X-Date: " + date};
    // The signature covers method, full URL with scheme and port, body and date, joined without
    // separators in this order. Changing the key, token or date through the parameters leaves the
    // rest of the request well formed, so a refusal can be traced to that one change.
    if (!omit_signature)
      headers.push_back("X-Quvela-Signature: " + hmac_hex(key, "GET" + url + body + date));
    return perform(curl_, url, "GET", body, headers, true);
  }

  // Needs no signature or certificate. The extra headers let a test change how libcurl sends the
  // body.
  Reply control(const std::string& method, const std::string& path, const std::string& body = "",
                const std::vector<std::string>& headers = {}) {
    return perform(control_curl_, "http://127.0.0.1:" + std::to_string(control_port_) + path,
                   method, body, headers, false);
  }

  // The counters run from the start of the process, so a test must count its own earlier requests
  // too.
  json::Value stats() { return json::parse(control("GET", "/__control/stats").body); }

  // An unsigned GET over HTTPS on a new connection, trusting `ca_file`.
  Reply unsigned_tls_get(const std::string& path, const fs::path& ca_file) {
    // A new handle has no open connection to reuse, so the handshake really takes place and
    // ca_file is really checked.
    CURL* curl = curl_easy_init();
    const Reply reply = perform(curl, base_url() + path, "GET", "", {}, true, ca_file);
    curl_easy_cleanup(curl);
    return reply;
  }

 private:
  // libcurl may call this several times for one reply, so it appends. Any return value other than
  // size * n would make libcurl abort the transfer. It is static because libcurl takes a plain
  // function pointer.
  static std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
  }

  // Options stay set on a reused handle, so each call sets its own URL, body and reply buffers
  // again. The handle keeps pointers to body and reply, which are valid only until this call
  // returns; nothing may run the handle without setting them anew.
  Reply perform(CURL* curl, const std::string& url, const std::string& method,
                const std::string& body, const std::vector<std::string>& header_lines, bool tls,
                const fs::path& ca_file = cert_dir() / "ca.pem") {
    Reply reply;
    curl_slist* headers = nullptr;
    for (const auto& h : header_lines) headers = curl_slist_append(headers, h.c_str());
    // A header with no value removes it: without this libcurl may send "Expect: 100-continue" with
    // a large body and wait for the answer before sending it.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Setting POSTFIELDS makes libcurl send a POST; this replaces the method word, so a GET can
    // carry a body.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    // With the size given, libcurl does not look for a terminating zero byte in the body.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // An empty proxy overrides proxy settings from the environment, which could otherwise divert
    // requests meant for 127.0.0.1.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    // A simulator that hangs ends the request after ten seconds with an error in code, not the
    // test run.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
    if (tls) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
    reply.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    // libcurl does not copy the header list, so it can be freed only after the transfer.
    curl_slist_free_all(headers);
    return reply;
  }

  // Must stay declared before dir_, which is initialised from it; members are set up in the order
  // of declaration.
  test_support::TempDir temp_{"qls-sim"};
  const fs::path dir_ = temp_.path();
  pid_t pid_ = -1;
  int port_ = 0;
  int control_port_ = 0;
  CURL* curl_ = nullptr;
  CURL* control_curl_ = nullptr;
};

// Any extra text goes in before the closing brace and so must begin with a comma: query(15,
// ",\"cursor\":\"x\"") ends in "asc"},"cursor":"x"}.
std::string query(int per_page, const std::string& extra = "") {
  return "{\"perPage\":" + std::to_string(per_page) +
         ",\"sortBy\":{\"sortField\":\"createdAt\",\"sortOrder\":\"asc\"}" + extra + "}";
}

// The cursor goes in unescaped, so it must not hold quotes or backslashes.
std::string with_cursor(int per_page, const std::string& cursor) {
  return query(per_page, ",\"cursor\":\"" + cursor + "\"");
}

struct PageView {
  std::vector<json::Value> records;
  std::optional<std::string> next_cursor;
};

// The status check is not fatal, because a function that returns a value cannot use ASSERT. The
// body must have result, data and meta, and meta must have next_cursor even when it is null; null
// becomes an absent cursor.
PageView read_page(const Reply& reply) {
  EXPECT_EQ(reply.status, 200) << reply.body;
  const json::Value v = json::parse(reply.body);
  PageView page;
  page.records = v.find("result")->find("data")->as_array();
  const json::Value* cursor = v.find("result")->find("meta")->find("next_cursor");
  if (cursor->is_string()) page.next_cursor = cursor->as_string();
  return page;
}

std::string text_of(const json::Value& record, const char* name) {
  return record.find(name)->as_string();
}

TEST(QuvelaApiSimulator, PagesFollowCursorsOverOneConnectionAndAppendedRecordsFollowTheLastCursor) {
  Simulator sim({"--records-audit", "40"});
  std::vector<std::string> ids;
  std::optional<std::string> cursor;
  std::vector<std::size_t> sizes;
  // A page under 15 records ends the loop, so 40 records give 15, 15 and 10. The total must not be
  // a multiple of 15: the last read would then be an empty page without a cursor, and the ASSERT
  // below would fail.
  for (;;) {
    const PageView page = read_page(
        sim.signed_get("/api/admin/logs/audit", cursor ? with_cursor(15, *cursor) : query(15)));
    sizes.push_back(page.records.size());
    for (const auto& r : page.records) ids.push_back(text_of(r, "id"));
    if (page.records.size() < 15) {
      ASSERT_TRUE(page.next_cursor) << "a short last page still names where it ended";
      cursor = page.next_cursor;
      break;
    }
    cursor = page.next_cursor;
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{15, 15, 10}));
  ASSERT_EQ(ids.size(), 40u);
  EXPECT_EQ(ids.front(), "aud-1");
  EXPECT_EQ(ids.back(), "aud-40");

  // An empty page brings no cursor, so a reader has to keep the last one it had. The test does so
  // and uses it again after the append.
  const PageView nothing_new =
      read_page(sim.signed_get("/api/admin/logs/audit", with_cursor(15, *cursor)));
  EXPECT_TRUE(nothing_new.records.empty());
  EXPECT_FALSE(nothing_new.next_cursor);

  const Reply appended = sim.control("POST", "/__control/generate/audit", "{\"count\":3}");
  EXPECT_EQ(appended.body, "{\"appended\":3,\"total\":43}");
  const PageView fresh =
      read_page(sim.signed_get("/api/admin/logs/audit", with_cursor(15, *cursor)));
  ASSERT_EQ(fresh.records.size(), 3u);
  EXPECT_EQ(text_of(fresh.records[0], "id"), "aud-41");

  // Five requests are three pages, the empty one and the fresh one; 43 records are 40 + 0 + 3. One
  // TLS connection shows that all five reused it.
  const json::Value stats = sim.stats();
  EXPECT_EQ(stats.find("tls_connections")->integer_text(), "1");
  EXPECT_EQ(stats.find("requests")->find("audit")->integer_text(), "5");
  EXPECT_EQ(stats.find("records_served")->find("audit")->integer_text(), "43");
}

TEST(QuvelaApiSimulator, RecordsOfEveryTypeHaveTheServiceShapesInCreatedAtOrder) {
  Simulator sim({"--records", "20"});
  const std::vector<std::pair<std::string, std::vector<const char*>>> shapes = {
      {"audit", {"id", "createdAt", "event", "actor", "affected", "location"}},
      {"activity",
       {"id", "createdAt", "event", "activity", "actor", "source", "location", "changes"}},
      {"authentication",
       {"id", "createdAt", "status", "method", "step", "user", "application", "device"}},
      {"phone",
       {"id", "createdAt", "context", "method", "status", "number", "user", "application",
        "credits"}},
  };
  for (const auto& [type, members] : shapes) {
    // A page size equal to the record count brings all 20 records of the type at once.
    const PageView page = read_page(sim.signed_get("/api/admin/logs/" + type, query(20)));
    ASSERT_EQ(page.records.size(), 20u) << type;
    for (const auto& record : page.records)
      for (const char* m : members) EXPECT_TRUE(record.find(m)) << type << " lacks " << m;
    // Record 3 is written with a +02:00 offset, record 2 without zone: both are in order once read
    // as UTC.
    EXPECT_EQ(text_of(page.records[2], "createdAt"), "2026-01-01 00:00:02");
    // 02:00:03 at +02:00 is 00:00:03 UTC, one second after record 2, although its text reads two
    // hours later.
    EXPECT_EQ(text_of(page.records[3], "createdAt"), "2026-01-01T02:00:03.000000+02:00");
  }
  const Reply again = sim.signed_get("/api/admin/logs/audit", query(20));
  EXPECT_THAT(again.body, HasSubstr("Łódź")) << "non-ASCII text travels as UTF-8";
}

TEST(QuvelaApiSimulator, RefusesRequestsTheServiceWouldRefuse) {
  Simulator sim({"--records", "5"});
  const std::time_t now = std::time(nullptr);
  // Holds a reply already received: the requests are sent in order while the list is built, and
  // the loop below only compares.
  struct Case {
    const char* name;
    Reply reply;
    long status;
    const char* expected_body_part;
  };
  // Uses 15, the smallest page size allowed, so the cases with 14 and 1001 lie just outside the
  // range.
  const std::string good = query(15);
  const std::vector<Case> cases = {
      {"wrong key", sim.signed_get("/api/admin/logs/audit", good, "test-system-token", "other-key"),
       401, "\"code\":40103,\"errorMessage\":\"Signature is invalid.\""},
      {"wrong token", sim.signed_get("/api/admin/logs/audit", good, "other-token"), 401,
       "\"code\":40101"},
      {"no signature",
       sim.signed_get("/api/admin/logs/audit", good, "test-system-token", "test-secret-key", now,
                      true),
       401, "\"code\":40100"},
      {"stale date",
       sim.signed_get("/api/admin/logs/audit", good, "test-system-token", "test-secret-key",
                      now - 3600),
       401, "\"code\":40102"},
      {"unknown path", sim.signed_get("/api/admin/logs/sms", good), 404,
       "\"exception\":\"NotFoundException\""},
      {"per page 14", sim.signed_get("/api/admin/logs/audit", query(14)), 400,
       "perPage must be between 15 and 1000."},
      {"per page 1001", sim.signed_get("/api/admin/logs/audit", query(1001)), 400, "perPage"},
      {"descending",
       sim.signed_get(
           "/api/admin/logs/audit",
           "{\"perPage\":15,\"sortBy\":{\"sortField\":\"createdAt\",\"sortOrder\":\"desc\"}}"),
       400, "sortBy"},
      {"not JSON", sim.signed_get("/api/admin/logs/audit", "perPage=15"), 400,
       "Request body must be JSON."},
      {"bad from",
       sim.signed_get("/api/admin/logs/audit",
                      query(15, ",\"filterBy\":{\"from\":\"2026-01-01T00:00:00\"}")),
       400, "filterBy.from"},
      {"forged cursor", sim.signed_get("/api/admin/logs/audit", with_cursor(15, "page-2")), 400,
       "\"exception\":\"InvalidCursorException\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.reply.status, c.status) << c.name;
    EXPECT_THAT(c.reply.body, HasSubstr(c.expected_body_part)) << c.name;
  }
  // A cursor of one endpoint type does not continue another.
  const PageView audit = read_page(sim.signed_get("/api/admin/logs/audit", query(15)));
  // The audit page holds only 5 of 15 possible records but still names a cursor, which the
  // dereference relies on.
  EXPECT_EQ(sim.signed_get("/api/admin/logs/phone", with_cursor(15, *audit.next_cursor)).status,
            400);
}

TEST(QuvelaApiSimulator, FiltersByStartTimeAndSearchPhrase) {
  Simulator sim({"--records-phone", "30"});
  // Records lie one second apart from the base time, so ph-1 is at 00:00:00 and ph-26 at 00:00:25.
  // The start time is inclusive, which leaves ph-26 to ph-30, five records; the empty search
  // phrase excludes none.
  const PageView from = read_page(sim.signed_get(
      "/api/admin/logs/phone",
      query(15, ",\"filterBy\":{\"from\":\"2026-01-01 00:00:25\",\"search\":\"\"}")));
  ASSERT_EQ(from.records.size(), 5u);
  EXPECT_EQ(text_of(from.records[0], "id"), "ph-26");

  // The phrase is upper case and the stored context lower case, so a match shows that case is
  // ignored.
  const PageView searched = read_page(sim.signed_get(
      "/api/admin/logs/phone", query(30, ",\"filterBy\":{\"search\":\"ENROLLMENT\"}")));
  // Without this check an empty result would pass, as the loop below would compare nothing.
  ASSERT_FALSE(searched.records.empty());
  for (const auto& r : searched.records) EXPECT_EQ(text_of(r, "context"), "enrollment");
}

TEST(QuvelaApiSimulator, QueuedFaultsAnswerInOrderThenNormalPagesResume) {
  Simulator sim({"--records-authentication", "40"});
  // Faults are used up in this order, one per request unless times says more. The last one has
  // after 1, so it lets one normal page through before it acts. The answer counts the four
  // entries, not their uses.
  const Reply queued = sim.control("POST", "/__control/faults/authentication",
                                   R"([{"status":503,"retry_after":"0"},
                                       {"status":500,"body":"<html>oops</html>"},
                                       {"close":true,"delay_ms":20,"times":2},
                                       {"after":1,"repeat_cursor":true}])");
  ASSERT_EQ(queued.body, "{\"queued\":4}");

  const Reply unavailable = sim.signed_get("/api/admin/logs/authentication", query(15));
  EXPECT_EQ(unavailable.status, 503);
  EXPECT_THAT(unavailable.headers, HasSubstr("Retry-After: 0\r\n"));
  EXPECT_EQ(
      unavailable.body,
      R"({"result":{"exception":"ServiceUnavailableException","code":50300,"errorMessage":"Service Unavailable."}})");
  const Reply html = sim.signed_get("/api/admin/logs/authentication", query(15));
  EXPECT_EQ(html.status, 500);
  EXPECT_EQ(html.body, "<html>oops</html>");
  // libcurl tries once more on a fresh connection when a reused one closes without an answer, hence
  // the fault applies twice.
  EXPECT_EQ(sim.signed_get("/api/admin/logs/authentication", query(15)).code, CURLE_GOT_NOTHING);

  // This page is the one that after 1 lets through; the fault acts on the next request.
  const PageView first = read_page(sim.signed_get("/api/admin/logs/authentication", query(15)));
  const PageView repeated = read_page(
      sim.signed_get("/api/admin/logs/authentication", with_cursor(15, *first.next_cursor)));
  // The records have moved on to auth-16 while the cursor stays where it was, so a client that
  // just followed it would ask for the same page again.
  EXPECT_EQ(repeated.next_cursor, first.next_cursor);
  EXPECT_EQ(text_of(repeated.records[0], "id"), "auth-16");
  // One each for 503, 500 and the repeated cursor, and two for the closed connections.
  EXPECT_EQ(sim.stats().find("faults_applied")->integer_text(), "5");

  // Faults queued under * reach any type, here phone, for which nothing was queued by name.
  sim.control("POST", "/__control/faults/*", R"({"status":429})");
  EXPECT_EQ(sim.signed_get("/api/admin/logs/phone", query(15)).status, 429);
  ASSERT_EQ(sim.control("POST", "/__control/reset").status, 200);
  EXPECT_EQ(sim.signed_get("/api/admin/logs/audit", query(15)).status, 200)
      << "reset drops the queued faults";
}

TEST(QuvelaApiSimulator, ControlPathsNeedNoSignatureOverHttpsAndRefusedHandshakesAreCounted) {
  Simulator sim;
  const Reply health = sim.unsigned_tls_get("/__control/health", cert_dir() / "ca.pem");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "{\"status\":\"ok\"}");
  // The server's certificate is not signed by this CA, so the client breaks off the handshake and
  // no HTTP request is sent.
  EXPECT_EQ(sim.unsigned_tls_get("/__control/health", cert_dir() / "unknown-ca.pem").code,
            CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_EQ(sim.control("GET", "/api/admin/logs/audit").status, 404)
      << "the plain port serves only control paths";
  const json::Value stats = sim.stats();
  // Only the first health request completed a handshake. The refused one counts as a failure
  // instead, and requests to the plain port count as neither.
  EXPECT_EQ(stats.find("tls_connections")->integer_text(), "1");
  EXPECT_EQ(stats.find("tls_handshake_failures")->integer_text(), "1");
}

TEST(QuvelaApiSimulator, RefusesHttpItDoesNotReadAndStaysUp) {
  Simulator sim({"--records", "1"});
  // This header makes libcurl send the body in chunks, with no Content-Length.
  const Reply chunked = sim.control("POST", "/__control/generate/audit", "{\"count\":1}",
                                    {"Transfer-Encoding: chunked"});
  EXPECT_EQ(chunked.status, 400);
  EXPECT_THAT(chunked.body, HasSubstr("Chunked request bodies are not supported."));
  // 1048577 bytes, one more than 1 MiB. The request is correctly signed, so only its size is at
  // fault.
  const Reply oversized = sim.signed_get("/api/admin/logs/audit", std::string((1 << 20) + 1, ' '));
  EXPECT_EQ(oversized.status, 413);
  // A normal page after both refusals shows that the process still serves requests.
  EXPECT_EQ(sim.signed_get("/api/admin/logs/audit", query(15)).status, 200);
}

TEST(QuvelaApiSimulator, LoadsAndAppendsJsonRecordsInCreatedAtOrder) {
  const test_support::TempDir data("qls-sim-data");
  const fs::path& dir = data.path();
  // In UTC b is at 23:00 and a at 23:30 on 1 January, though compared as text b has the later
  // date. The blank line and the NaN, which strict JSON does not allow, must not stop the loading.
  write_text(dir / "audit.jsonl",
             "{\"id\":\"b\",\"createdAt\":\"2026-01-02T00:00:00+01:00\",\"event\":\"Zażółć\"}\n\n"
             "{\"id\":\"a\",\"createdAt\":\"2026-01-01T23:30:00Z\",\"details\":{\"x\":NaN}}\n");
  // The file has to be written before this line, since the simulator gets it as a start argument.
  Simulator sim({"--data-file", "audit=" + (dir / "audit.jsonl").string()});
  const PageView page = read_page(sim.signed_get("/api/admin/logs/audit", query(15)));
  ASSERT_EQ(page.records.size(), 2u);
  EXPECT_EQ(text_of(page.records[0], "id"), "b") << "23:00Z comes before 23:30Z";
  EXPECT_EQ(text_of(page.records[0], "event"), "Zażółć");

  const Reply appended = sim.control("POST", "/__control/records/audit",
                                     R"([{"id":"c","createdAt":"2026-01-03 00:00:00"}])");
  EXPECT_EQ(appended.body, "{\"appended\":1,\"total\":3}");
  // The cursor of the short first page continues with just the appended record.
  const PageView after =
      read_page(sim.signed_get("/api/admin/logs/audit", with_cursor(15, *page.next_cursor)));
  ASSERT_EQ(after.records.size(), 1u);
  EXPECT_EQ(text_of(after.records[0], "id"), "c");

  // A single object without createdAt is refused, and the answer names the member it lacks.
  const Reply refused = sim.control("POST", "/__control/records/audit", R"({"id":"d"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_THAT(refused.body, HasSubstr("createdAt"));
}

}  // namespace
