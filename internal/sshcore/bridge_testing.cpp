#include "internal/sshcore/bridge_testing.h"

#include <gtest/gtest.h>

#include <string>

namespace vq::sshcore {

void ExpectThenEnd(Conn& c, std::string_view text) {
  std::string got(text.size(), '\0');
  auto st = ReadFull(c, got.data(), got.size());
  ASSERT_TRUE(st.has_value()) << st.error().message();
  // Megabytes are not worth printing.
  if (text.size() <= 256) {
    EXPECT_EQ(got, text);
  } else {
    EXPECT_TRUE(got == text) << got.size() << " bytes differ";
  }
  char more;
  auto n = c.Read(&more, 1);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(errors::Is(n.error(), ErrEOF)) << n.error().message();
}

}  // namespace vq::sshcore
