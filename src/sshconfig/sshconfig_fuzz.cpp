// The line splitter and parser on arbitrary bytes, a whole file of them
// resolved for every alias it names, and the jump hosts those name.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sshconfig/importer.hpp"
#include "sshconfig/reader.hpp"

using namespace velmorane::sshconfig;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parseJump(text);
  std::vector<Directive> directives;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    if (auto line = parseLine(text.substr(0, end))) {
      // Includes would read the disk: they stand for an empty file here.
      if (line->key == "include") {
        directives.push_back({Directive::Kind::IncludeBegin, "", {}, "/x"});
        directives.push_back({Directive::Kind::IncludeEnd, "", {}, "/x"});
      } else {
        directives.push_back({Directive::Kind::Option, line->key, line->args, "/config"});
      }
    }
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  }
  Reading reading;
  reading.directives = directives;
  reading.folder = "/home/u/.ssh";
  reading.defaultUser = "user";
  for (const auto& [alias, source] : concreteAliases(directives)) {
    auto host = resolveHost(alias, "user", "/home/u/.ssh", directives);
    if (!host) continue;
    if (auto jump = parseJump(host->ProxyJump)) (void)resolveJump(reading, *jump);
  }
  return 0;
}
