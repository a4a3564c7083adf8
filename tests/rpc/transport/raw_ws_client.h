// A WebSocket client of our own over TLS, signed in with the tests' token, for what our client
// never does: other opcodes, one message in pieces, bytes from its own buffer.
#pragma once

#include <utility>  // before Boost.Asio, which uses std::exchange without it

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "rpc_fixture.h"

namespace kiv::rpc {

struct RawBeastClient {
  boost::asio::io_context ioc;
  boost::asio::ssl::context tls{boost::asio::ssl::context::tls_client};
  boost::beast::websocket::stream<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> ws{ioc, tls};

  explicit RawBeastClient(uint16_t port) {
    namespace websocket = boost::beast::websocket;
    tls.set_verify_mode(boost::asio::ssl::verify_none);
    boost::beast::get_lowest_layer(ws).connect(
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    ws.next_layer().handshake(boost::asio::ssl::stream_base::client);
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set("Authorization", "Bearer " + kToken); }));
    ws.handshake("127.0.0.1", "/");
  }
};

}  // namespace kiv::rpc
