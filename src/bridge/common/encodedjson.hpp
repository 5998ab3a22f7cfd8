#pragma once
// An answer that a bound method hands over already encoded as JSON text:
// the page receives it as it is, so an answer kept between calls need not
// be encoded again for each.

#include <memory>
#include <string>

namespace velmorane::bridge {

struct EncodedJSON {
  std::shared_ptr<const std::string> text;
};

}  // namespace velmorane::bridge
