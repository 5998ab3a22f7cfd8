// A telnet server sends whatever it likes: any bytes, split into reads
// anywhere, must decode (commands answered, data passed on) without a
// crash, and the data passed on is never more than what came.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

#include "transport/telnet/telnet.hpp"

namespace {

using namespace velmorane;

// The server's side: the input in reads whose sizes the input's first
// byte picks; what the client answers is dropped.
class Peer final : public session::ByteStream {
 public:
  Peer(std::string_view bytes, std::size_t chunk) : rest_(bytes), chunk_(chunk) {}
  base::Result<std::size_t> Read(std::span<std::byte> buf) override {
    if (rest_.empty()) return base::Fail(session::ErrEOF);
    std::size_t n = std::min({buf.size(), rest_.size(), chunk_});
    std::memcpy(buf.data(), rest_.data(), n);
    rest_.remove_prefix(n);
    return n;
  }
  base::Status Write(std::span<const std::byte>) override { return base::Ok(); }
  base::Status Close() override { return base::Ok(); }

 private:
  std::string_view rest_;
  std::size_t chunk_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t chunk = data[0] % 16 + 1;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto conn = telnet::Conn::New(std::make_shared<Peer>(bytes, chunk), 80, 24);
  if (!conn) __builtin_trap();
  std::size_t total = 0;
  std::byte buf[64];
  while (auto n = (*conn)->Read(buf)) total += *n;
  if (total > bytes.size()) __builtin_trap();
  return 0;
}
