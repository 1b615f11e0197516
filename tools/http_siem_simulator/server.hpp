// The simulator's sockets: the service port (plain HTTP, or HTTPS with a
// certificate and, optionally, client certificates required) and the
// optional plain control port.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "simulator.hpp"

namespace qls::siem_simulator {

// Serves HTTP/1.1 keep-alive connections on both acceptors until the
// io_context stops; `tls` null serves the service port in plain HTTP. The
// acceptors and the context must outlive the io_context's run.
void start_serving(boost::asio::ip::tcp::acceptor& service, boost::asio::ssl::context* tls,
                   boost::asio::ip::tcp::acceptor* control, Simulator& simulator, bool verbose);

}  // namespace qls::siem_simulator
