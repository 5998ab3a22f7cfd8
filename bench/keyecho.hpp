#pragma once
// Keystroke-to-echo round trips for the benchmarks: one rig per path, the
// rigs taking turns in short blocks so that a busy moment of the machine
// lands on each of them alike rather than on whichever ran then.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

namespace benchecho {

using Clock = std::chrono::steady_clock;

struct Percentiles {
  double p50, p99;
};

inline Percentiles Summarize(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[static_cast<std::size_t>(q * static_cast<double>(us.size() - 1))]; };
  return {at(0.50), at(0.99)};
}

inline double Micros(Clock::time_point since) {
  return std::chrono::duration<double, std::micro>(Clock::now() - since).count();
}

// One path's keystroke round trip in microseconds.
class EchoRig {
 public:
  virtual ~EchoRig() = default;
  virtual double Once() = 0;
};

// Counts the echoes of keys sent so far: one read may bring the echoes of
// two keys, and the first may come with whatever the program said before.
class KeyCount {
 public:
  static constexpr char kKey = 'k';
  void Sent() { ++sent_; }
  [[nodiscard]] bool Waiting() const { return back_ < sent_; }
  void Got(std::string_view bytes) {
    back_ += static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), kKey));
  }

 private:
  std::size_t sent_ = 0, back_ = 0;
};

// A keystroke over a WebSocket, until every key sent so far has come back.
class KeyEcho {
 public:
  double Once(boost::beast::websocket::stream<boost::asio::ip::tcp::socket>& ws,
              boost::beast::flat_buffer& buf) {
    const char key = KeyCount::kKey;
    auto t0 = Clock::now();
    ws.write(boost::asio::buffer(&key, 1));
    keys_.Sent();
    while (keys_.Waiting()) {
      buf.consume(buf.size());
      ws.read(buf);
      auto d = buf.cdata();
      keys_.Got(std::string_view(static_cast<const char*>(d.data()), d.size()));
    }
    return Micros(t0);
  }

 private:
  KeyCount keys_;
};

// `rounds` keystrokes per rig after a warm-up, in turns of 250.
inline std::vector<Percentiles> TakeTurns(const std::vector<EchoRig*>& rigs, int rounds, int warmup = 200) {
  constexpr int kBlock = 250;
  std::vector<std::vector<double>> us(rigs.size());
  for (auto* rig : rigs) {
    for (int i = 0; i < warmup; ++i) rig->Once();
  }
  for (int done = 0; done < rounds; done += kBlock) {
    for (std::size_t r = 0; r < rigs.size(); ++r) {
      for (int i = 0; i < kBlock; ++i) us[r].push_back(rigs[r]->Once());
    }
  }
  std::vector<Percentiles> out;
  for (auto& u : us) out.push_back(Summarize(std::move(u)));
  return out;
}

}  // namespace benchecho
