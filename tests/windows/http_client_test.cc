// The WinHTTP client against a one-shot server on 127.0.0.1 that records the
// request and sends a canned reply.
#include <gtest/gtest.h>
#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <thread>

#include "engine/http_client.h"

namespace tessel::testing {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

class OneShotServer {
 public:
  explicit OneShotServer(std::string reply)
      : acceptor_(io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)),
        reply_(std::move(reply)) {
    thread_ = std::thread([this] {
      tcp::socket socket(io_);
      acceptor_.accept(socket);
      net::streambuf buffer;
      boost::system::error_code ec;
      // read_until returns the length up to and including the blank line, and the buffer may
      // already hold part of the body.
      size_t header_end = net::read_until(socket, buffer, "\r\n\r\n", ec);
      std::string text(net::buffers_begin(buffer.data()), net::buffers_end(buffer.data()));
      size_t length_at = text.find("Content-Length: ");
      // 16 is the length of the header prefix searched for. Without that header the body is taken
      // as empty.
      size_t body = length_at == std::string::npos ? 0 : std::stoul(text.substr(length_at + 16));
      if (text.size() < header_end + body) {
        // Reads only the body bytes still missing, so the whole request is stored before the reply
        // is sent.
        net::read(socket, buffer, net::transfer_exactly(header_end + body - text.size()), ec);
        text.assign(net::buffers_begin(buffer.data()), net::buffers_end(buffer.data()));
      }
      request_ = text;
      net::write(socket, net::buffer(reply_), ec);
      // Shutting down both directions ends the reply, which lets the client finish reading.
      socket.shutdown(tcp::socket::shutdown_both, ec);
    });
  }
  ~OneShotServer() { thread_.join(); }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
  }
  // What the client sent; read after the reply arrived.
  const std::string& request() const { return request_; }

 private:
  net::io_context io_;
  tcp::acceptor acceptor_;
  std::string reply_;
  std::string request_;
  std::thread thread_;
};

// Makes a new client for each call; a failed creation shows as a test failure.
std::unique_ptr<HttpClient> client() {
  auto created = HttpClient::create();
  EXPECT_TRUE(created);
  return std::move(*created);
}

TEST(WinHttpClientTest, SendsTheRequestAndReadsTheWholeReply) {
  // The body is exactly 15 bytes, matching Content-Length. A 409 comes back as a reply, not as an
  // error.
  OneShotServer server("HTTP/1.1 409 Conflict\r\nContent-Length: 15\r\n\r\n{\"error\":\"no\"}\n");
  HttpRequest request{"POST",
                      server.url("/v1/upload?x=1"),
                      {{"Authorization", "Bearer k"}, {"Content-Type", "application/json"}},
                      "{\"action\":\"begin\"}"};
  Result<HttpResponse> reply = client()->send(request);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 409);
  EXPECT_EQ(reply->body, "{\"error\":\"no\"}\n");
  // The request line must start the text, with the path and query kept as given.
  EXPECT_EQ(server.request().rfind("POST /v1/upload?x=1 HTTP/1.1\r\n", 0), 0u) << server.request();
  EXPECT_NE(server.request().find("Authorization: Bearer k\r\n"), std::string::npos);
  EXPECT_NE(server.request().find("\r\n\r\n{\"action\":\"begin\"}"), std::string::npos);
}

TEST(WinHttpClientTest, HandsRedirectsBackAsReplies) {
  // If the redirect were followed it would go to port 9, where nothing listens, and the send would
  // fail. Getting status 307 shows it was handed back instead.
  OneShotServer server(
      "HTTP/1.1 307 Temporary Redirect\r\nLocation: http://127.0.0.1:9/elsewhere\r\n"
      "Content-Length: 0\r\n\r\n");
  Result<HttpResponse> reply = client()->send({"PUT", server.url("/object"), {}, "bytes"});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 307);
}

TEST(WinHttpClientTest, FailuresBeforeAReplyAreErrors) {
  // Nothing listens on the discard port; only web addresses are accepted.
  EXPECT_FALSE(client()->send({"POST", "http://127.0.0.1:9/", {}, "{}"}));
  EXPECT_FALSE(client()->send({"GET", "ftp://127.0.0.1/file", {}, ""}));
  EXPECT_FALSE(client()->send({"GET", "not a url", {}, ""}));
}

}  // namespace
}  // namespace tessel::testing
