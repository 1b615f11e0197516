// What the kernel knows about a connected TCP socket: whether the receiver
// still takes our bytes, and whether it has acknowledged every one of them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace qls::siem {

using Seconds = std::chrono::duration<double>;

std::chrono::steady_clock::duration to_steady(Seconds s);

// Throws boost::system::system_error when the connection is no longer open
// for our bytes: a pending socket error, or a state other than established
// or half-closed by the receiver (a reset leaves it closed).
void throw_if_refused(int fd);

// Polls the kernel until the socket's send queue (bytes not yet sent plus
// bytes sent but not acknowledged) is empty: then the receiver's side holds
// every byte. Throws boost::system::system_error on a refusal, with
// boost::asio::error::timed_out when the queue has not shrunk for
// `stall_timeout`.
boost::asio::awaitable<void> wait_acknowledged(boost::asio::ip::tcp::socket& socket,
                                               Seconds stall_timeout);

// Queues `bytes` behind `pieces`; a piece that follows the last one in memory
// (the next line of one formatted batch) is joined to it, so that they go out
// as one.
void queue_piece(std::vector<std::string_view>& pieces, std::string_view bytes);

// What one write on a socket completed with: its error and the bytes written.
using WriteOutcome = std::tuple<boost::system::error_code, std::size_t>;

// Awaits `write`, an operation on `socket` (or on a stream over it) made with
// boost::asio::as_tuple(boost::asio::use_awaitable), bounded by
// `stall_timeout` on `timer`: at expiry the socket's operations are cancelled
// and boost::system::system_error with boost::asio::error::timed_out is
// thrown. Otherwise returns what the write completed with.
boost::asio::awaitable<WriteOutcome> write_within(boost::asio::ip::tcp::socket& socket,
                                                  boost::asio::steady_timer& timer,
                                                  Seconds stall_timeout,
                                                  boost::asio::awaitable<WriteOutcome> write);

// Resolves the host name and connects to the first address that answers, on
// the calling coroutine's executor; throws boost::system::system_error.
boost::asio::awaitable<boost::asio::ip::tcp::socket> connect_tcp_socket(std::string hostname,
                                                                        std::int64_t port);

}  // namespace qls::siem
