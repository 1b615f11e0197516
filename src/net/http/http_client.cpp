/*
 * Runs HTTP/1.1 requests through libcurl's multi-socket interface on a Boost.Asio executor. send()
 * builds a Transfer, adds its easy handle to the shared multi handle and sleeps on a timer used as
 * a signal. libcurl's callbacks say which sockets and time-out to watch; the Asio waits report
 * back through socket_action, which collects finished transfers and wakes their senders through
 * finish. The idle timer, close and cancellation take a transfer out by the same detach step.
 * Nothing is locked, so calls and handlers must run one at a time.
 */
#include "net/http/http_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <charconv>
#include <chrono>
#include <climits>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "net/http/curl_error_mapping.hpp"
#include "net/http/curl_handles.hpp"

namespace qls::net::http {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Used where no time-out is wanted: libcurl reads 0 as its own default.
constexpr long UNLIMITED_CONNECT_TIMEOUT_MS = INT_MAX;

// The system's public roots, as libcurl was built to find them; named
// explicitly so that no CA variable of the environment can replace them.
struct SystemRoots {
  std::string ca_file;
  std::string ca_path;
};

// Worked out on the first call and kept for the life of the process. The fixed paths stand in
// where libcurl was built without a default of its own.
const SystemRoots& system_roots() {
  static const SystemRoots roots = [] {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    SystemRoots r;
    r.ca_file = info->cainfo != nullptr ? info->cainfo : "/etc/ssl/certs/ca-certificates.crt";
    r.ca_path = info->capath != nullptr ? info->capath : "/etc/ssl/certs";
    return r;
  }();
  return roots;
}

bool has_line_break(std::string_view text) noexcept {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

// The end also loses CR and LF, because libcurl hands over header lines with their line ending: "
// text/html\r\n" becomes "text/html".
std::string_view trim_ows(std::string_view text) noexcept {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// curl_easy_setopt is variadic and converts nothing, so T must be exactly the type the option
// reads. That is why callers write 1L or cast to long or curl_off_t: a plain int would be read as
// a long.
template <typename T>
void set_option(CURL* easy, CURLoption option, T value) {
  if (CURLcode rc = curl_easy_setopt(easy, option, value); rc != CURLE_OK) {
    throw HttpTransportError(HttpTransportErrorKind::other, "client_setup_error", false,
                             std::string("libcurl refused an option: ") + curl_easy_strerror(rc));
  }
}

}  // namespace

// Must be owned by a shared_ptr, as transfers and socket waits take shared_from_this(). A Transfer
// holds its Impl, so the pool outlives the requests in flight even when the HttpClient is gone.
class HttpClient::Impl : public std::enable_shared_from_this<Impl> {
 public:
  // One socket libcurl asked to have watched. Pending waits share ownership of the entry, so it
  // can outlive its place in sockets_.
  struct SocketEntry {
    SocketEntry(const asio::any_io_executor& executor, curl_socket_t fd)
        : descriptor(executor, fd) {}
    asio::posix::stream_descriptor descriptor;
    // The CURL_POLL_ bits libcurl asked for last; CURL_POLL_INOUT is both bits together.
    int action = 0;
    // At most one wait per direction is outstanding; these two flags keep arm_socket from starting
    // a second.
    bool read_pending = false;
    bool write_pending = false;
    // Set once libcurl has given the socket up, so that a handler already queued does nothing. The
    // system may reuse the number for a new socket, which then gets an entry of its own.
    bool removed = false;
  };

  // One request in flight; owned by the awaiting sender, known to the
  // client while its easy handle is in the multi handle.
  struct Transfer : std::enable_shared_from_this<Transfer> {
    explicit Transfer(std::shared_ptr<Impl> client)
        : owner(std::move(client)), done_signal(owner->executor_), idle_timer(owner->executor_) {
      // Never meant to expire: finish wakes the sender by cancelling the wait.
      done_signal.expires_at(Clock::time_point::max());
    }
    // Takes the easy handle out of the multi handle while the members libcurl points into still
    // exist.
    ~Transfer() { owner->detach(*this); }

    std::shared_ptr<Impl> owner;
    CurlSlist header_list;
    // Owned here because libcurl does not copy the bytes given as CURLOPT_POSTFIELDS.
    std::string payload;
    std::string_view payload_bytes;  // `payload`, or the caller's view
    bool has_payload = false;
    CurlSlist connect_to;
    std::string host_header;  // "Host: ..." where the URL names another host
    HttpTimeout timeout;
    std::string body;
    HeaderList response_headers;
    char error_buffer[CURL_ERROR_SIZE] = {};
    bool connecting = true;
    // Bytes sent so far, as last reported; tells a stalled upload from a missing answer.
    curl_off_t uploaded = 0;
    Clock::time_point last_activity = Clock::now();
    // True while the multi handle holds `easy`; keeps detach from removing it twice.
    bool in_multi = false;
    bool done = false;
    // Set by the callbacks that abandon the transfer, since libcurl itself would report just a
    // write error.
    bool body_too_large = false;
    std::optional<HttpTransportError> failure;
    long status_code = 0;
    asio::steady_timer done_signal;
    asio::steady_timer idle_timer;
    CurlEasy easy;  // declared last: cleaned up first, after detach
  };

  Impl(asio::any_io_executor executor, HttpClientOptions options)
      : executor_(std::move(executor)), options_(std::move(options)), timer_(executor_) {
    // Has to come before the first use of libcurl, which is the next line.
    ensure_curl_global_init();
    multi_.reset(curl_multi_init());
    if (!multi_) throw std::runtime_error("libcurl could not create a connection pool.");
    // The two callbacks and their data are set before any request is added, as libcurl drives its
    // sockets and time-outs through them.
    curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETFUNCTION, &Impl::socket_callback);
    curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_.get(), CURLMOPT_TIMERFUNCTION, &Impl::timer_callback);
    curl_multi_setopt(multi_.get(), CURLMOPT_TIMERDATA, this);
  }

  ~Impl() { close(); }

  bool closed() const noexcept { return closed_; }

  asio::awaitable<HttpResponse> send(HttpRequest request, HttpTimeout timeout) {
    if (closed_) {
      throw HttpTransportError(HttpTransportErrorKind::other, "client_closed", false,
                               "The HTTP client is closed.");
    }
    // If configure or the add below throws, the Transfer goes away with in_multi still false, and
    // nothing has to be taken out of the pool.
    auto transfer = std::make_shared<Transfer>(shared_from_this());
    configure(*transfer, std::move(request), timeout);
    if (CURLMcode rc = curl_multi_add_handle(multi_.get(), transfer->easy.get()); rc != CURLM_OK) {
      throw HttpTransportError(
          HttpTransportErrorKind::other, "client_setup_error", false,
          std::string("libcurl refused the request: ") + curl_multi_strerror(rc));
    }
    transfer->in_multi = true;
    active_.insert(transfer.get());

    // There is no suspension between adding the handle and starting this wait. That matters
    // because cancelling a timer wakes just the waits already begun. as_tuple returns the error
    // instead of throwing, since a cancelled wait is the normal way to be woken.
    co_await transfer->done_signal.async_wait(asio::as_tuple(asio::use_awaitable));
    // finish sets `done` before it cancels the timer, so a wake-up without it came from outside.
    if (!transfer->done) {
      // The caller was cancelled: drop the request, its connection with it.
      detach(*transfer);
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    if (transfer->failure) throw *transfer->failure;
    co_return HttpResponse(static_cast<int>(transfer->status_code),
                           std::move(transfer->response_headers), std::move(transfer->body));
  }

  // The order matters: transfers leave the multi handle while it still exists, the descriptors are
  // given back while still open, and only then does libcurl clean up and close them. `closed_` is
  // set first so that the callbacks this sets off do nothing. A second call returns at once.
  void close() noexcept {
    if (closed_) return;
    closed_ = true;
    timer_.cancel();
    // A copy, because finish erases from active_ and would upset a loop over the set itself.
    const std::vector<Transfer*> in_flight(active_.begin(), active_.end());
    for (Transfer* t : in_flight) {
      finish(*t, HttpTransportError(HttpTransportErrorKind::other, "client_closed", false,
                                    "The HTTP client was closed during the request."));
    }
    for (auto& [fd, entry] : sockets_) {
      entry->removed = true;
      entry->descriptor.release();  // libcurl owns the descriptor and closes it
    }
    sockets_.clear();
    multi_.reset();
  }

  // Can be called again without effect: finish, a cancelled send and the destructor may each reach
  // it for the same transfer. It must not be called from a libcurl callback, where libcurl refuses
  // to remove a handle.
  void detach(Transfer& t) noexcept {
    t.idle_timer.cancel();
    active_.erase(&t);
    if (t.in_multi) {
      t.in_multi = false;
      // After close the multi handle is gone, and the transfers were taken out before that.
      if (multi_) curl_multi_remove_handle(multi_.get(), t.easy.get());
    }
  }

 private:
  // An https request whose certificate must carry another name than the
  // URL's host: the URL names that server name (so that libcurl sends it as
  // SNI and checks the certificate against it), CONNECT_TO sends the
  // connection to the URL's own host and port, and the Host header keeps the
  // URL's authority.
  void address_by_server_name(Transfer& t, HttpRequest& request) {
    const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
    if (!url || curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), 0) != CURLUE_OK)
      throw std::invalid_argument("The request URL cannot be read.");
    auto part = [&](CURLUPart which, unsigned flags) {
      char* text = nullptr;
      std::string out;
      // A part that is missing gives an empty string, which is how a URL without a port is
      // recognised below.
      if (curl_url_get(url.get(), which, &text, flags) == CURLUE_OK && text != nullptr) out = text;
      curl_free(text);
      return out;
    };
    if (part(CURLUPART_SCHEME, 0) != "https") return;
    // Host and port are read before the host is replaced further down. `port` falls back to the
    // scheme's 443, which CONNECT_TO needs, while `given_port` stays empty so that the Host header
    // repeats just what the URL said.
    const std::string host = part(CURLUPART_HOST, 0);
    const std::string port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    const std::string given_port = part(CURLUPART_PORT, 0);
    t.host_header = "Host: " + host + (given_port.empty() ? "" : ":" + given_port);
    t.connect_to.append((*options_.tls_server_name + ":" + port + ":" + host + ":" + port).c_str());
    if (curl_url_set(url.get(), CURLUPART_HOST, options_.tls_server_name->c_str(), 0) != CURLUE_OK)
      throw std::invalid_argument("The TLS server name cannot stand in a URL.");
    request.url = part(CURLUPART_URL, 0);
    set_option(t.easy.get(), CURLOPT_CONNECT_TO, t.connect_to.get());
  }

  // Sets the easy handle up completely before it joins the pool. libcurl copies the strings passed
  // to most options but not header lists, the payload, the error buffer or callback data, so those
  // live in the Transfer.
  void configure(Transfer& t, HttpRequest request, HttpTimeout timeout) {
    t.easy.reset(curl_easy_init());
    if (!t.easy) throw std::runtime_error("libcurl could not create a request.");
    CURL* easy = t.easy.get();
    t.timeout = timeout;
    // Runs before the URL and headers are set, because it rewrites request.url and fills
    // host_header.
    if (options_.tls_server_name) address_by_server_name(t, request);

    for (const auto& [name, value] : request.headers) {
      // A line break would let one value add further header lines, and a colon in the name would
      // move the split between name and value.
      if (name.empty() || has_line_break(name) || has_line_break(value) ||
          name.find(':') != std::string::npos) {
        throw std::invalid_argument("HTTP header names and values must be single-line text.");
      }
      // "Name:" would make libcurl drop the header; "Name;" sends it empty.
      const std::string line = value.empty() ? name + ";" : name + ": " + value;
      t.header_list.append(line.c_str());
    }
    // A name without a value removes the header: libcurl would otherwise add "Expect:
    // 100-continue" to larger bodies and wait for the server's go-ahead.
    t.header_list.append("Expect:");
    if (!t.host_header.empty()) t.header_list.append(t.host_header.c_str());

    // collect_finished finds the Transfer again through this pointer.
    set_option(easy, CURLOPT_PRIVATE, &t);
    set_option(easy, CURLOPT_URL, request.url.c_str());
    set_option(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for time-outs, which would act on the whole process.
    set_option(easy, CURLOPT_NOSIGNAL, 1L);
    set_option(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // A redirect is returned to the caller as an ordinary response.
    set_option(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps credentials in a .netrc file from being added to requests.
    set_option(easy, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
    set_option(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    set_option(easy, CURLOPT_USERAGENT, options_.user_agent.c_str());
    set_option(easy, CURLOPT_HTTPHEADER, t.header_list.get());
    set_option(easy, CURLOPT_ERRORBUFFER, t.error_buffer);

    set_option(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    set_option(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    set_option(easy, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    set_option(easy, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    if (options_.ca_file) {
      set_option(easy, CURLOPT_CAINFO, options_.ca_file->c_str());
      // Clearing the directory makes the given file the sole source of roots; libcurl's built-in
      // directory would otherwise count as well. The proxy's pair below follows the same rule.
      set_option(easy, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
      set_option(easy, CURLOPT_PROXY_CAINFO, options_.ca_file->c_str());
      set_option(easy, CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr));
    } else {
      const SystemRoots& roots = system_roots();
      set_option(easy, CURLOPT_CAINFO, roots.ca_file.c_str());
      set_option(easy, CURLOPT_CAPATH, roots.ca_path.c_str());
      set_option(easy, CURLOPT_PROXY_CAINFO, roots.ca_file.c_str());
      set_option(easy, CURLOPT_PROXY_CAPATH, roots.ca_path.c_str());
    }

    // Certificate and key are used as a pair; one without the other sets nothing.
    if (options_.client_cert_file && options_.client_key_file) {
      set_option(easy, CURLOPT_SSLCERT, options_.client_cert_file->c_str());
      set_option(easy, CURLOPT_SSLCERTTYPE, "PEM");
      set_option(easy, CURLOPT_SSLKEY, options_.client_key_file->c_str());
      set_option(easy, CURLOPT_SSLKEYTYPE, "PEM");
    }
    // This sets the lowest version accepted, not the only one, so TLS 1.3 can still be agreed on.
    if (options_.tls_1_2_minimum)
      set_option(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));

    // An explicit proxy setting (empty for none) and an explicit empty
    // no-proxy list keep libcurl from reading the proxy variables.
    set_option(easy, CURLOPT_PROXY, options_.proxy_url ? options_.proxy_url->c_str() : "");
    set_option(easy, CURLOPT_NOPROXY, "");
    if (options_.proxy_url) set_option(easy, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));

    if (request.payload || request.payload_view) {
      if (request.payload_view) {
        // The caller's bytes are not copied, so they must stay valid until send has ended.
        t.payload_bytes = *request.payload_view;
      } else {
        t.payload = std::move(*request.payload);
        // Taken after the move, so that the view points into the Transfer's own string and not
        // into the request, which ends with this function.
        t.payload_bytes = t.payload;
      }
      t.has_payload = true;
      // CURLOPT_POSTFIELDS makes the request a POST; this replaces the method's name, so PUT and
      // others can carry a body too.
      set_option(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      // With the size given, libcurl does not look for a terminating zero, and the payload may
      // contain zero bytes.
      set_option(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                 static_cast<curl_off_t>(t.payload_bytes.size()));
      set_option(easy, CURLOPT_POSTFIELDS, t.payload_bytes.data());
    } else if (request.method == "GET") {
      set_option(easy, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      // Tells libcurl that no body follows. Merely renaming the method to HEAD would leave it
      // waiting for one.
      set_option(easy, CURLOPT_NOBODY, 1L);
    } else {
      set_option(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    // libcurl then stops once the connection is up, with any proxy tunnel and TLS handshake, and
    // sends no request.
    if (request.connect_only) set_option(easy, CURLOPT_CONNECT_ONLY, 1L);
    // At least 1 ms, since a time-out of 0 would be taken for libcurl's default. This limit covers
    // connecting; the idle timer takes over from prereq_callback on.
    set_option(
        easy, CURLOPT_CONNECTTIMEOUT_MS,
        timeout ? static_cast<long>(std::max<std::chrono::milliseconds::rep>(timeout->count(), 1))
                : UNLIMITED_CONNECT_TIMEOUT_MS);
    // Two limits the idle timer cannot give: a transfer that trickles keeps resetting that timer,
    // but fails here for being too slow or too long overall. The slow window is in whole seconds,
    // rounded up: 1500 ms gives 2 and 200 ms gives 1. Both are kept at 1 or more because 0
    // switches them off.
    if (timeout) {
      // libcurl reports both as CURLE_OPERATION_TIMEDOUT: a read time-out.
      const auto window = std::chrono::ceil<std::chrono::seconds>(*timeout);
      set_option(easy, CURLOPT_LOW_SPEED_LIMIT, MIN_TRANSFER_BYTES_PER_SECOND);
      set_option(easy, CURLOPT_LOW_SPEED_TIME,
                 static_cast<long>(std::max<std::chrono::seconds::rep>(window.count(), 1)));
      set_option(easy, CURLOPT_TIMEOUT_MS,
                 static_cast<long>(std::max<std::chrono::milliseconds::rep>(timeout->count(), 1) *
                                   REQUEST_DEADLINE_TIMEOUTS));
    }
    set_option(easy, CURLOPT_WRITEFUNCTION, &Impl::write_callback);
    set_option(easy, CURLOPT_WRITEDATA, &t);
    set_option(easy, CURLOPT_HEADERFUNCTION, &Impl::header_callback);
    set_option(easy, CURLOPT_HEADERDATA, &t);
    set_option(easy, CURLOPT_PREREQFUNCTION, &Impl::prereq_callback);
    set_option(easy, CURLOPT_PREREQDATA, &t);
    set_option(easy, CURLOPT_XFERINFOFUNCTION, &Impl::progress_callback);
    set_option(easy, CURLOPT_XFERINFODATA, &t);
    // The progress callback is not called unless this is switched to 0.
    set_option(easy, CURLOPT_NOPROGRESS, 0L);
  }

  // --- libcurl callbacks (run inside curl_multi_socket_action) ---

  static int socket_callback(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    static_cast<Impl*>(userp)->on_socket(fd, what);
    return 0;
  }

  static int timer_callback(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<Impl*>(userp);
    if (self->closed_) return 0;
    if (timeout_ms < 0) {
      self->timer_.cancel();
      return 0;
    }
    // Even a zero time-out runs later from the event loop: libcurl must not
    // be re-entered from its own callback.
    self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    // Holds the client weakly, so a waiting timer does not keep it alive. Setting a new expiry
    // cancels the wait before it, whose handler then returns on `ec`.
    self->timer_.async_wait([weak = self->weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto client = weak.lock(); client && !client->closed_) {
        client->socket_action(CURL_SOCKET_TIMEOUT, 0);
      }
    });
    return 0;
  }

  // Returning less than was given makes libcurl abandon the transfer.
  static size_t write_callback(char* data, size_t size, size_t count, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    // Written as a subtraction so that the sum cannot overflow. The body never grows past the
    // limit, so the difference cannot wrap either.
    if (size * count > MAX_RESPONSE_BODY_BYTES - t->body.size()) {
      t->body_too_large = true;
      return 0;
    }
    t->body.append(data, size * count);
    t->last_activity = Clock::now();
    return size * count;
  }

  // A body of announced length is received into one allocation (up to a
  // sane bound; the announcement is only a hint). The size is rounded up to
  // a whole number of 64 KiB: page bodies live in the batch queue and are
  // freed in turn, and a body a few bytes larger than the hole its
  // predecessor left would go to the top of the heap instead, so that the
  // heap (and the resident memory) kept growing with every million records.
  // A length beyond MAX_RESPONSE_BODY_BYTES is refused before any of the
  // body arrives; returns false then.
  static bool reserve_for_content_length(Transfer& t,
                                         const std::pair<std::string, std::string>& field) {
    constexpr std::size_t GRANULE = 64 << 10;
    if (!equals_ignoring_ascii_case(field.first, "Content-Length")) return true;
    std::size_t length = 0;
    // A value out of range is too large by definition. Text that is not wholly a number reserves
    // nothing and the transfer goes on, with write_callback still counting the bytes that arrive.
    const auto [end, ec] =
        std::from_chars(field.second.data(), field.second.data() + field.second.size(), length);
    if (ec == std::errc::result_out_of_range ||
        (ec == std::errc() && length > MAX_RESPONSE_BODY_BYTES)) {
      t.body_too_large = true;
      return false;
    }
    // Rounding example: a length of 100000 becomes 2 granules, 131072 bytes, while 65536 stays as
    // it is.
    if (ec == std::errc() && end == field.second.data() + field.second.size())
      t.body.reserve((length + GRANULE - 1) / GRANULE * GRANULE);
    return true;
  }

  // Called with one header line at a time. The blank line that ends the headers has no colon and
  // is passed over.
  static size_t header_callback(char* data, size_t size, size_t count, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    t->last_activity = Clock::now();
    const std::string_view line(data, size * count);
    if (line.rfind("HTTP/", 0) == 0) {
      t->response_headers.clear();  // a new response: proxy CONNECT answer, 1xx, final
    } else if ((line.front() == ' ' || line.front() == '\t') && !t->response_headers.empty()) {
      t->response_headers.back().second += " ";
      t->response_headers.back().second += trim_ows(line);
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      t->response_headers.emplace_back(std::string(line.substr(0, colon)),
                                       std::string(trim_ows(line.substr(colon + 1))));
      if (!reserve_for_content_length(*t, t->response_headers.back())) return 0;
    }
    return size * count;
  }

  // Called by libcurl when the connection is ready and the request is about to be sent. From here
  // a time-out counts as a read time-out, and the idle timer starts.
  static int prereq_callback(void* userp, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(userp);
    t->connecting = false;
    t->last_activity = Clock::now();
    t->owner->arm_idle_timer(*t);
    return CURL_PREREQFUNC_OK;
  }

  static int progress_callback(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(userp);
    // libcurl calls this again and again, even when nothing moves. Only a changed count is
    // activity, or the idle timer would never run out.
    if (ulnow != t->uploaded) {
      t->uploaded = ulnow;
      t->last_activity = Clock::now();
    }
    return 0;
  }

  // --- event loop side ---

  void on_socket(curl_socket_t fd, int what) {
    if (closed_) return;
    if (what == CURL_POLL_REMOVE) {
      if (auto it = sockets_.find(fd); it != sockets_.end()) {
        it->second->removed = true;
        it->second->descriptor.release();  // cancels its waits; libcurl closes the fd
        sockets_.erase(it);
      }
      return;
    }
    auto& entry = sockets_[fd];
    if (!entry) entry = std::make_shared<SocketEntry>(executor_, fd);
    entry->action = what;
    arm_socket(fd, entry);
  }

  void arm_socket(curl_socket_t fd, const std::shared_ptr<SocketEntry>& entry) {
    // An Asio wait fires once, so on_socket_ready calls this again for as long as libcurl stays
    // interested. The handler holds both client and entry until the wait ends or is cancelled.
    if ((entry->action & CURL_POLL_IN) && !entry->read_pending) {
      entry->read_pending = true;
      entry->descriptor.async_wait(
          asio::posix::stream_descriptor::wait_read,
          [self = shared_from_this(), fd, entry](boost::system::error_code ec) {
            entry->read_pending = false;
            self->on_socket_ready(fd, entry, CURL_CSELECT_IN, ec);
          });
    }
    if ((entry->action & CURL_POLL_OUT) && !entry->write_pending) {
      entry->write_pending = true;
      entry->descriptor.async_wait(
          asio::posix::stream_descriptor::wait_write,
          [self = shared_from_this(), fd, entry](boost::system::error_code ec) {
            entry->write_pending = false;
            self->on_socket_ready(fd, entry, CURL_CSELECT_OUT, ec);
          });
    }
  }

  void on_socket_ready(curl_socket_t fd, const std::shared_ptr<SocketEntry>& entry, int event,
                       boost::system::error_code ec) {
    if (entry->removed || closed_ || ec == asio::error::operation_aborted) return;
    // A failed wait is passed on as an error event, so that libcurl itself finds out what is wrong
    // with the socket.
    socket_action(fd, ec ? CURL_CSELECT_ERR : event);
    // The call above may have made libcurl drop this socket, so the flags are read again before a
    // new wait.
    if (!entry->removed && !closed_) arm_socket(fd, entry);
  }

  void socket_action(curl_socket_t fd, int events) {
    int running = 0;
    curl_multi_socket_action(multi_.get(), fd, events, &running);
    // libcurl finishes transfers inside the call above and merely queues the news, so the queue
    // has to be read after each one.
    collect_finished();
  }

  void collect_finished() {
    int left = 0;
    while (!closed_) {
      CURLMsg* message = curl_multi_info_read(multi_.get(), &left);
      if (message == nullptr) break;
      if (message->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &t);
      // Copied out now, because finish removes the easy handle and the message is not valid after
      // that.
      const CURLcode result = message->data.result;
      if (t == nullptr) continue;
      // Looked at before the result, which is just a write error when a callback gave the transfer
      // up.
      if (t->body_too_large) {
        // Swapping with an empty string frees the memory at once, where clear() would keep it.
        std::string().swap(t->body);
        finish(*t, HttpTransportError(
                       HttpTransportErrorKind::body_too_large, "body_too_large", false,
                       fmt::format("The response body exceeds the limit of {} MiB ({} bytes).",
                                   MAX_RESPONSE_BODY_BYTES >> 20, MAX_RESPONSE_BODY_BYTES)));
      } else if (result == CURLE_OK) {
        curl_easy_getinfo(t->easy.get(), CURLINFO_RESPONSE_CODE, &t->status_code);
        finish(*t, std::nullopt);
      } else {
        long connect_code = 0;
        curl_easy_getinfo(t->easy.get(), CURLINFO_HTTP_CONNECTCODE, &connect_code);
        // The failure, its message included, is built in full before finish runs.
        finish(*t, map_curl_failure(
                       result, CurlFailureContext{t->connecting, connect_code, t->error_buffer}));
      }
    }
  }

  void arm_idle_timer(Transfer& t) {
    if (!t.timeout || t.done) return;
    // Activity moves last_activity and leaves the timer alone. With a 10 s time-out and data at 7
    // s, the timer fires at 10 s, sees 3 s of silence and is set again for 17 s.
    t.idle_timer.expires_at(t.last_activity + *t.timeout);
    t.idle_timer.async_wait(
        [weak = t.weak_from_this(), self = shared_from_this()](boost::system::error_code ec) {
          auto transfer = weak.lock();
          if (ec || !transfer || transfer->done) return;
          if (Clock::now() - transfer->last_activity < *transfer->timeout) {
            self->arm_idle_timer(*transfer);
            return;
          }
          // Unsent payload means the upload is stuck: 400 of 1000 bytes sent gives
          // "write_timeout", and 1000 of 1000 gives "read_timeout".
          const bool writing =
              transfer->has_payload &&
              transfer->uploaded < static_cast<curl_off_t>(transfer->payload_bytes.size());
          self->finish(*transfer,
                       HttpTransportError(HttpTransportErrorKind::timeout,
                                          writing ? "write_timeout" : "read_timeout", false,
                                          writing ? "No data could be written within the time-out."
                                                  : "No data arrived within the time-out."));
        });
  }

  // The one way a transfer ends other than by cancellation. It leaves the pool first, and the
  // outcome is stored before the sender is woken, because send reads `done` and `failure` as soon
  // as it resumes.
  void finish(Transfer& t, std::optional<HttpTransportError> failure) {
    detach(t);
    t.failure = std::move(failure);
    t.done = true;
    t.done_signal.cancel();
  }

  asio::any_io_executor executor_;
  HttpClientOptions options_;
  CurlMulti multi_;
  asio::steady_timer timer_;
  // Keyed by descriptor number; an entry goes when libcurl drops the socket or the client closes.
  std::unordered_map<curl_socket_t, std::shared_ptr<SocketEntry>> sockets_;
  // Plain pointers that own nothing; detach, which ~Transfer also calls, erases them before they
  // can dangle.
  std::unordered_set<Transfer*> active_;
  bool closed_ = false;
};

HttpClient::HttpClient(asio::any_io_executor executor, HttpClientOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(options))) {}

// Requests still in flight end with "client_closed"; their coroutines keep the Impl until they
// have resumed.
HttpClient::~HttpClient() { impl_->close(); }

// An Asio awaitable starts when it is first awaited, so the copy below is made then: this object
// must still exist at that moment, but not afterwards.
asio::awaitable<HttpResponse> HttpClient::send(HttpRequest request, HttpTimeout timeout) {
  // Keep the pool alive for the whole request, even if this object goes.
  auto impl = impl_;
  co_return co_await impl->send(std::move(request), timeout);
}

void HttpClient::close() noexcept { impl_->close(); }

bool HttpClient::is_closed() const noexcept { return impl_->closed(); }

}  // namespace qls::net::http
