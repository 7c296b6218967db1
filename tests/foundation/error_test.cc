/*
 * Checks that an empty error is false and prints "<nil>", and that As finds a record by its type
 * and gives null for another.
 */
#include "foundation/error.h"

#include <gtest/gtest.h>

namespace {

class Custom : public errs::ErrorRecord {
 public:
  std::string Error() const override { return "custom"; }
};

TEST(Error, EmptyAndTextAndKind) {
  errs::error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Error(), "<nil>");

  errs::error e = errs::New("disk full");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Error(), "disk full");
  EXPECT_NE(e.As<errs::TextError>(), nullptr);
  EXPECT_EQ(e.As<Custom>(), nullptr);

  // Wraps a record directly, where errs::New would make a TextError.
  errs::error c(std::make_shared<const Custom>());
  EXPECT_NE(c.As<Custom>(), nullptr);
  EXPECT_EQ(c.Error(), "custom");
}

}  // namespace
