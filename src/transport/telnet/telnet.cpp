#include "transport/telnet/telnet.hpp"

#include <algorithm>

#include "base/strings.hpp"

namespace velmorane::telnet {

using base::Fail;

namespace {

constexpr std::uint8_t IAC = 255;
constexpr std::uint8_t DONT = 254;
constexpr std::uint8_t DO = 253;
constexpr std::uint8_t WONT = 252;
constexpr std::uint8_t WILL = 251;
constexpr std::uint8_t SB = 250;
constexpr std::uint8_t SE = 240;

constexpr std::uint8_t OptEcho = 1;
constexpr std::uint8_t OptSuppressGoAhead = 3;
constexpr std::uint8_t OptTerminalType = 24;
constexpr std::uint8_t OptNAWS = 31;

constexpr std::uint8_t TTypeIs = 0;
constexpr std::uint8_t TTypeSend = 1;

constexpr std::string_view kTerminalType = "xterm-256color";
constexpr std::size_t kReadSize = 32 << 10;
// Every sub-negotiation this client acts on is a few bytes long; one that
// grows past this is not collected further, only skipped to its end, so a
// server that never ends one cannot grow memory.
constexpr std::size_t kMaxSubnegotiation = 4096;
// Commands are answered each time they come, without option state; a
// server that answers every reply with the same command again would keep
// both sides talking for ever, so each command and option pair is answered
// this often at most.
constexpr std::uint8_t kMaxAnswers = 16;

}  // namespace

base::Result<std::shared_ptr<Conn>> Conn::New(std::shared_ptr<session::ByteStream> stream,
                                              int cols, int rows) {
  if (!stream) return Fail("telnet: stream is required");
  if (cols <= 0 || rows <= 0) return Fail("telnet: terminal size must be positive");
  return std::make_shared<Conn>(Private{}, std::move(stream), cols, rows);
}

Conn::Conn(Private, std::shared_ptr<session::ByteStream> stream, int cols, int rows)
    : stream_(std::move(stream)), cols_(cols), rows_(rows) {}

base::Result<std::size_t> Conn::Read(std::span<std::byte> buf) {
  if (buf.empty()) return std::size_t{0};
  std::vector<std::byte> in;
  while (readPos_ >= readBuf_.size()) {
    readBuf_.clear();
    readPos_ = 0;
    in.resize(kReadSize);
    auto n = stream_->Read(in);
    if (!n) return Fail(n.error());
    consume(std::span(reinterpret_cast<const std::uint8_t*>(in.data()), *n));
  }
  std::size_t n = std::min(buf.size(), readBuf_.size() - readPos_);
  std::copy_n(reinterpret_cast<const std::byte*>(readBuf_.data() + readPos_), n, buf.data());
  readPos_ += n;
  return n;
}

void Conn::consume(std::span<const std::uint8_t> in) {
  auto addSub = [this](std::uint8_t b) {
    if (subneg_.size() < kMaxSubnegotiation) {
      subneg_.push_back(b);
    } else {
      subnegTooLong_ = true;
    }
  };
  for (std::uint8_t b : in) {
    switch (state_) {
      case State::Data:
        if (b == IAC) {
          state_ = State::Iac;
        } else {
          readBuf_.push_back(b);
        }
        break;
      case State::Iac:
        state_ = State::Data;
        if (b == IAC) {
          readBuf_.push_back(IAC);
        } else if (b == SB) {
          subneg_.clear();
          subnegTooLong_ = false;
          state_ = State::Sub;
        } else if (b == WILL || b == WONT || b == DO || b == DONT) {
          verb_ = b;
          state_ = State::Option;
        }
        // Any other command (NOP, go-ahead, data mark, ...) is dropped.
        break;
      case State::Option:
        negotiate(verb_, b);
        state_ = State::Data;
        break;
      case State::Sub:
        if (b == IAC) {
          state_ = State::SubIac;
        } else {
          addSub(b);
        }
        break;
      case State::SubIac:
        // The first IAC SE ends it; doubled IACs inside are kept as sent.
        if (b == SE) {
          if (!subnegTooLong_) handleSubneg();
          subneg_.clear();
          state_ = State::Data;
        } else if (b == IAC) {
          addSub(IAC);
        } else {
          addSub(IAC);
          addSub(b);
          state_ = State::Sub;
        }
        break;
    }
  }
}

bool Conn::mayAnswer(std::uint8_t kind, std::uint8_t option) {
  auto& count = answered_[static_cast<std::size_t>(kind) * 256 + option];
  if (count >= kMaxAnswers) return false;
  ++count;
  return true;
}

void Conn::negotiate(std::uint8_t verb, std::uint8_t option) {
  if (!mayAnswer(static_cast<std::uint8_t>(verb - WILL), option)) return;
  std::uint8_t answer = 0;
  switch (verb) {
    case WILL:
      answer = (option == OptEcho || option == OptSuppressGoAhead) ? DO : DONT;
      break;
    case WONT:
      answer = DONT;
      break;
    case DO:
      answer = (option == OptSuppressGoAhead || option == OptTerminalType || option == OptNAWS)
                   ? WILL
                   : WONT;
      break;
    default:
      answer = WONT;
      break;
  }
  const std::uint8_t msg[] = {IAC, answer, option};
  std::lock_guard lock(writeMu_);
  // A failed reply is not an error here: the next read or write meets the
  // broken stream.
  (void)writeAllLocked(msg);
  if (verb == DO && option == OptNAWS) (void)sendNAWSLocked();
}

void Conn::handleSubneg() {
  if (subneg_.size() < 2 || subneg_[0] != OptTerminalType || subneg_[1] != TTypeSend) return;
  if (!mayAnswer(4, OptTerminalType)) return;
  std::array<std::uint8_t, 6 + kTerminalType.size()> msg{IAC, SB, OptTerminalType, TTypeIs};
  std::copy(kTerminalType.begin(), kTerminalType.end(), msg.begin() + 4);
  msg[msg.size() - 2] = IAC;
  msg[msg.size() - 1] = SE;
  std::lock_guard lock(writeMu_);
  (void)writeAllLocked(msg);
}

base::Status Conn::sendNAWSLocked() {
  std::vector<std::uint8_t> msg = {IAC, SB, OptNAWS};
  // Inside a sub-negotiation a byte 255 is sent twice.
  auto put = [&](std::uint8_t b) {
    msg.push_back(b);
    if (b == IAC) msg.push_back(IAC);
  };
  put(static_cast<std::uint8_t>(cols_ >> 8));
  put(static_cast<std::uint8_t>(cols_));
  put(static_cast<std::uint8_t>(rows_ >> 8));
  put(static_cast<std::uint8_t>(rows_));
  msg.push_back(IAC);
  msg.push_back(SE);
  return writeAllLocked(msg);
}

base::Status Conn::writeAllLocked(std::span<const std::uint8_t> p) {
  return stream_->Write(std::as_bytes(p));
}

base::Status Conn::Write(std::span<const std::byte> p) {
  std::vector<std::uint8_t> out;
  out.reserve(p.size() + 16);
  for (std::byte b : p) {
    auto v = static_cast<std::uint8_t>(b);
    out.push_back(v);
    if (v == IAC) out.push_back(IAC);
  }
  std::lock_guard lock(writeMu_);
  return writeAllLocked(out);
}

base::Status Conn::Resize(int cols, int rows) {
  if (cols < 1 || cols > 65535 || rows < 1 || rows > 65535) {
    return Fail("telnet: terminal size is out of range");
  }
  std::lock_guard lock(writeMu_);
  cols_ = cols;
  rows_ = rows;
  return sendNAWSLocked();
}

base::Status Conn::Close() { return stream_->Close(); }

base::Result<std::shared_ptr<Conn>> Open(const base::Context& ctx, std::string_view host,
                                         int port, int cols, int rows) {
  std::string h(base::TrimSpace(host));
  if (h.empty()) return Fail("telnet: host is required");
  if (port == 0) port = 23;
  if (port < 1 || port > 65535 || cols <= 0 || rows <= 0) {
    return Fail("telnet: invalid port or terminal size");
  }
  auto s = DialTCP(ctx, h, port, std::chrono::seconds(15));
  if (!s) return Fail(base::Wrap("telnet dial: ", s.error()));
  auto c = Conn::New(*s, cols, rows);
  if (!c) (void)(*s)->Close();
  return c;
}

}  // namespace velmorane::telnet
