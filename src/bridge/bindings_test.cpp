// The method table's TypeScript side.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "bridge/bindings.hpp"

namespace velmorane::bridge {
namespace {

using ::testing::HasSubstr;

TEST(ShellAPI, EveryBoundMethodNamesItsParameters) {
  for (const auto& m : Bindings::Methods()) {
    // Arity and the parameter list are separate fields of a table row, so they can drift apart;
    // ClipboardWriteText, for example, needs exactly one entry, text.
    EXPECT_EQ(m.params.size(), m.arity) << m.name;
    EXPECT_FALSE(m.tsResult.empty()) << m.name;
  }
  std::string ts = Bindings::TypeScriptModule();
  // Matches whitespace and line breaks too, so reformatting the generated wrapper fails here.
  EXPECT_THAT(ts, HasSubstr("export async function ClipboardWriteText(text: string): Promise<void> {\n"
                            "  return (await caller(\"ClipboardWriteText\", [text])) as void;\n}"));
}

}  // namespace
}  // namespace velmorane::bridge
