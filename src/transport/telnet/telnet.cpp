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
    : stream_(std::move(stream)), inner_(stream_->AsPollable()), cols_(cols), rows_(rows) {}

namespace {

// Data as the wire carries it: every 255 doubled.
std::vector<std::uint8_t> escape(std::span<const std::byte> p) {
  std::vector<std::uint8_t> out;
  out.reserve(p.size() + 16);
  for (std::byte b : p) {
    auto v = static_cast<std::uint8_t>(b);
    out.push_back(v);
    if (v == IAC) out.push_back(IAC);
  }
  return out;
}

std::vector<std::uint8_t> nawsReport(int cols, int rows) {
  std::vector<std::uint8_t> msg = {IAC, SB, OptNAWS};
  // Inside a sub-negotiation a byte 255 is sent twice.
  auto put = [&](std::uint8_t b) {
    msg.push_back(b);
    if (b == IAC) msg.push_back(IAC);
  };
  put(static_cast<std::uint8_t>(cols >> 8));
  put(static_cast<std::uint8_t>(cols));
  put(static_cast<std::uint8_t>(rows >> 8));
  put(static_cast<std::uint8_t>(rows));
  msg.push_back(IAC);
  msg.push_back(SE);
  return msg;
}

}  // namespace

std::size_t Conn::takeDecoded(std::span<std::byte> buf) {
  std::size_t n = std::min(buf.size(), readBuf_.size() - readPos_);
  std::copy_n(reinterpret_cast<const std::byte*>(readBuf_.data() + readPos_), n, buf.data());
  readPos_ += n;
  return n;
}

base::Result<std::size_t> Conn::Read(std::span<std::byte> buf) {
  if (buf.empty()) return std::size_t{0};
  while (readPos_ >= readBuf_.size()) {
    readBuf_.clear();
    readPos_ = 0;
    scratch_.resize(kReadSize);
    auto n = stream_->Read(scratch_);
    if (!n) return Fail(n.error());
    consume(std::span(reinterpret_cast<const std::uint8_t*>(scratch_.data()), *n));
    // A reader thread may wait for a writer; a failed answer is met by
    // the next read or write.
    std::lock_guard lock(writeMu_);
    (void)settleLocked();
  }
  return takeDecoded(buf);
}

base::Result<std::size_t> Conn::ReadSome(std::span<std::byte> buf) {
  if (buf.empty()) return std::size_t{0};
  if (readPos_ >= readBuf_.size()) {
    readBuf_.clear();
    readPos_ = 0;
    scratch_.resize(kReadSize);
    auto n = inner_->ReadSome(scratch_);
    if (!n) return Fail(n.error());
    consume(std::span(reinterpret_cast<const std::uint8_t*>(scratch_.data()), *n));
    settleSome();
    // Only commands: whatever follows is reported by the stream.
    if (readBuf_.empty()) return std::size_t{0};
  }
  return takeDecoded(buf);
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
  std::uint8_t reply = 0;
  switch (verb) {
    case WILL:
      reply = (option == OptEcho || option == OptSuppressGoAhead) ? DO : DONT;
      break;
    case WONT:
      reply = DONT;
      break;
    case DO:
      reply = (option == OptSuppressGoAhead || option == OptTerminalType || option == OptNAWS)
                   ? WILL
                   : WONT;
      break;
    default:
      reply = WONT;
      break;
  }
  const std::uint8_t msg[] = {IAC, reply, option};
  answer(msg, verb == DO && option == OptNAWS);
}

void Conn::handleSubneg() {
  if (subneg_.size() < 2 || subneg_[0] != OptTerminalType || subneg_[1] != TTypeSend) return;
  if (!mayAnswer(4, OptTerminalType)) return;
  std::array<std::uint8_t, 6 + kTerminalType.size()> msg{IAC, SB, OptTerminalType, TTypeIs};
  std::copy(kTerminalType.begin(), kTerminalType.end(), msg.begin() + 4);
  msg[msg.size() - 2] = IAC;
  msg[msg.size() - 1] = SE;
  answer(msg, false);
}

void Conn::answer(std::span<const std::uint8_t> msg, bool naws) {
  std::lock_guard lock(answersMu_);
  answers_.insert(answers_.end(), msg.begin(), msg.end());
  if (naws) {
    auto report = nawsReport(cols_, rows_);
    answers_.insert(answers_.end(), report.begin(), report.end());
  }
}

base::Status Conn::settleLocked() {
  {
    std::lock_guard lock(answersMu_);
    owed_.insert(owed_.end(), answers_.begin(), answers_.end());
    answers_.clear();
  }
  if (owed_.empty()) return base::Ok();
  std::vector<std::uint8_t> out;
  out.swap(owed_);
  return writeAllLocked(out);
}

base::Result<bool> Conn::settleSomeLocked() {
  {
    std::lock_guard lock(answersMu_);
    owed_.insert(owed_.end(), answers_.begin(), answers_.end());
    answers_.clear();
  }
  while (!owed_.empty()) {
    auto n = inner_->WriteSome(std::as_bytes(std::span(owed_)));
    if (!n) return Fail(n.error());
    if (*n == 0) return false;
    owed_.erase(owed_.begin(), owed_.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  return true;
}

void Conn::settleSome() {
  if (!inner_) return;
  std::unique_lock lock(writeMu_, std::try_to_lock);
  // Whoever holds the stream settles once it lets go.
  if (lock) (void)settleSomeLocked();
}

base::Status Conn::writeAllLocked(std::span<const std::uint8_t> p) {
  return stream_->Write(std::as_bytes(p));
}

base::Status Conn::Write(std::span<const std::byte> p) {
  auto out = escape(p);
  base::Status st;
  {
    std::lock_guard lock(writeMu_);
    st = settleLocked();
    if (st) st = writeAllLocked(out);
    // Answers the reader decided while the data went out.
    if (st) st = settleLocked();
  }
  // And those it decided while this held the stream.
  settleSome();
  return st;
}

base::Result<std::size_t> Conn::WriteSome(std::span<const std::byte> p) {
  std::size_t taken = 0;
  {
    std::unique_lock lock(writeMu_, std::try_to_lock);
    // Another writer holds the stream, perhaps waiting for the server:
    // the data waits in the session's queue instead.
    if (!lock) return std::size_t{0};
    auto settled = settleSomeLocked();
    if (!settled) return Fail(settled.error());
    if (!*settled) return std::size_t{0};
    auto out = escape(p);
    auto n = inner_->WriteSome(std::as_bytes(std::span(out)));
    if (!n) return Fail(n.error());
    // Input bytes count as taken once their first wire byte went out; a
    // doubled 255 cut in half owes its twin ahead of anything else.
    std::size_t wire = 0;
    while (taken < p.size() && wire < *n) {
      wire += static_cast<std::uint8_t>(p[taken]) == IAC ? 2 : 1;
      ++taken;
    }
    if (wire > *n) owed_.push_back(IAC);
  }
  settleSome();
  return taken;
}

base::Status Conn::Resize(int cols, int rows) {
  if (cols < 1 || cols > 65535 || rows < 1 || rows > 65535) {
    return Fail("telnet: terminal size is out of range");
  }
  base::Status st;
  {
    std::lock_guard lock(writeMu_);
    std::vector<std::uint8_t> report;
    {
      // With the answers' lock, so that a report the reader queues carries
      // either the old size ahead of this one, or the new one.
      std::lock_guard answers(answersMu_);
      cols_ = cols;
      rows_ = rows;
      report = nawsReport(cols, rows);
    }
    st = settleLocked();
    if (st) st = writeAllLocked(report);
  }
  settleSome();
  return st;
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
