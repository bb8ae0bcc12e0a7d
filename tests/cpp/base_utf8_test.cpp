// Bytes shown as text: valid sequences kept, every byte that starts none replaced by U+FFFD.
#include <gtest/gtest.h>

#include <string>

#include "base/utf8.h"

namespace {

TEST(Utf8, LossyTextKeepsValidSequencesAndReplacesEachStrayByte) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"run-1/\xC3\xA9t\xC3\xA9 \xF0\x9F\x93\x88", "run-1/\xC3\xA9t\xC3\xA9 \xF0\x9F\x93\x88"},
      {"a\xFF"
       "b",
       "a" + r + "b"},                      // never valid
      {"a\x85", "a" + r},                   // stray continuation byte
      {"\xE2\x82", r + r},                  // cut short at the end
      {"\xC0\xAF", r + r},                  // overlong form of '/'
      {"\xED\xA0\x80", r + r + r},          // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(tarn::lossy_utf8(c.in), c.out) << c.in;
}

}  // namespace
