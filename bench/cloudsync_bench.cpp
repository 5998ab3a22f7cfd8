// The account service client against the service double, in one run: one
// small call (GET /v1/ai/status) at a time through cloudsync::Client
// (p50/p99 latency and calls per second) beside a bare Beast request of the
// same call on a kept-alive connection of the same type, over HTTP and over
// HTTPS with the tests' own certificate authority.
// Usage: cloudsync_bench [round trips, default 20000]

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast.hpp>
#include <boost/beast/ssl.hpp>

#include "base/context.hpp"
#include "cloudsync/client.hpp"
#include "tests/accountservice/accountservice.hpp"
#include "tests/accountservice/testpki.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace velmorane;

// Latencies are in microseconds, while perSecond comes from the wall time of the whole measured
// loop, so it is not simply the inverse of either percentile.
struct Stats {
  double p50us, p99us, perSecond;
};

// Runs n/10 calls untimed, then times n calls one after another, and picks percentiles by index
// from the sorted samples. With n = 20000 that is 2000 warm-up calls, then elements 10000 and
// 19800; with n = 10 it is one warm-up call, then elements 5 and 9, the latter being the slowest
// sample. n must be at least 1, or the indexing would read an empty vector.
Stats roundTrips(int n, const std::function<void()>& once) {
  for (int i = 0; i < n / 10; ++i) once();  // warm-up
  std::vector<double> us;
  // Reserved up front so that no reallocation falls inside the timed loop.
  us.reserve(static_cast<std::size_t>(n));
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    once();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  // Taken before the sort, which would otherwise count against the call rate.
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100], static_cast<double>(n) / seconds};
}

// The same request the client sends, on one kept-alive connection.
template <typename Stream>
Stats bare(int n, Stream& stream, const std::string& host, const std::string& token) {
  // Version 11 means HTTP/1.1, where connections persist by default, so one stream can serve each
  // round without a Connection header.
  http::request<http::empty_body> req{http::verb::get, "/v1/ai/status", 11};
  req.set(http::field::host, host);
  req.set(http::field::accept, "application/json");
  req.set(http::field::user_agent, "Velmorane-Desktop/1");
  req.set(http::field::authorization, "Bearer " + token);
  // Shared by all rounds because a read may take in bytes beyond the current response, and those
  // must still be there for the next read.
  beast::flat_buffer buf;
  return roundTrips(n, [&] {
    http::write(stream, req);
    http::response<http::string_body> res;
    http::read(stream, buf, res);
    if (res.result_int() != 200) {
      std::fprintf(stderr, "cloudsync_bench: bare request answered %u\n", res.result_int());
      std::exit(1);
    }
  });
}

Stats throughClient(int n, const std::string& url, const std::string& token) {
  // Built once, outside the timed calls, so setting up the client object is not part of any
  // sample.
  auto client = cloudsync::Client::New(url).value();
  auto ctx = base::Context::Background();
  return roundTrips(n, [&] {
    // A failed call ends the run, since its timing would distort the percentiles.
    if (auto got = client.AIStatus(ctx, token); !got) {
      std::fprintf(stderr, "cloudsync_bench: %s\n", got.error().message().c_str());
      std::exit(1);
    }
  });
}

void print(const char* name, const Stats& s) {
  std::printf("%-22s %10.0f req/s   p50 %7.1f us   p99 %7.1f us\n", name, s.perSecond, s.p50us, s.p99us);
}

std::vector<std::uint8_t> deviceKey() { return std::vector<std::uint8_t>(32, 7); }

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 20000;
  // Text that is not a number becomes 0 in atoi and ends up here as 10, which also guarantees one
  // warm-up call.
  if (n < 10) n = 10;

  {
    accountdouble::AccountService service;
    if (auto st = service.Start(); !st) {
      std::fprintf(stderr, "cloudsync_bench: %s\n", st.error().message().c_str());
      return 1;
    }
    auto session = service.CreateAccount("bench@example.test", "correct horse", "bench", deviceKey());
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), service.Port()));
    // Turns off Nagle's algorithm, so small writes are not held back waiting for acknowledgements.
    stream.socket().set_option(tcp::no_delay(true));
    print("http bare Beast", bare(n, stream, "127.0.0.1:" + std::to_string(service.Port()), session.AccessToken));
    print("http client", throughClient(n, service.URL(), session.AccessToken));
  }

  auto ca = accountdouble::TestCA::New().value();
  auto cert = ca.Issue("DNS:localhost").value();
  // The process id keeps simultaneous runs from overwriting each other's file.
  auto caFile = std::filesystem::temp_directory_path() / ("velmorane-bench-" + std::to_string(::getpid()) + "-ca.pem");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before OpenSSL reads it.
  std::ofstream(caFile) << ca.PEM();
  ::setenv("SSL_CERT_FILE", caFile.c_str(), 1);
  {
    accountdouble::AccountService service({.certificatePEM = cert.certificatePEM, .privateKeyPEM = cert.privateKeyPEM});
    if (auto st = service.Start(); !st) {
      std::fprintf(stderr, "cloudsync_bench: %s\n", st.error().message().c_str());
      return 1;
    }
    auto session = service.CreateAccount("bench@example.test", "correct horse", "bench", deviceKey());
    std::string host = "localhost:" + std::to_string(service.Port());
    asio::io_context io;
    ssl::context tls(ssl::context::tls_client);
    tls.set_verify_mode(ssl::verify_peer);
    // OpenSSL looks up SSL_CERT_FILE here, so the variable has to be set first for the test
    // authority to be accepted.
    tls.set_default_verify_paths();
    beast::ssl_stream<beast::tcp_stream> stream(io, tls);
    std::string sni = "localhost";
    // The server name goes out in the first handshake message, so it must be set before
    // handshake().
    SSL_ctrl(stream.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, sni.data());
    // Must match the name the certificate was issued for; the TCP connection itself goes to the
    // numeric address.
    stream.set_verify_callback(ssl::host_name_verification("localhost"));
    beast::get_lowest_layer(stream).connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), service.Port()));
    beast::get_lowest_layer(stream).socket().set_option(tcp::no_delay(true));
    stream.handshake(ssl::stream_base::client);
    print("https bare Beast", bare(n, stream, host, session.AccessToken));
    print("https client", throughClient(n, "https://" + host, session.AccessToken));
  }
  std::filesystem::remove(caFile);
  return 0;
}
