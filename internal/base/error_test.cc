#include "internal/base/error.h"

#include <gtest/gtest.h>

#include "internal/base/format.h"

namespace velquist {
namespace {

TEST(ErrorTest, OkAndWrapping) {
  Error ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_FALSE(static_cast<bool>(ok));
  EXPECT_EQ(ok.message(), "");

  Error base = Error::New("boom");
  Error wrapped = Errorf("解析入口: %w", base);
  EXPECT_EQ(wrapped.message(), "解析入口: boom");
  EXPECT_TRUE(wrapped.Is(base));
  EXPECT_TRUE(wrapped.cause().SameAs(base));
  EXPECT_FALSE(base.Is(wrapped));
  // Same text is not the same error.
  EXPECT_FALSE(wrapped.Is(Error::New("boom")));
  EXPECT_FALSE(wrapped.Is(ok));

  // %v prints the cause but does not keep it.
  Error plain = Errorf("第一轮未通过：%v", base);
  EXPECT_EQ(plain.message(), "第一轮未通过：boom");
  EXPECT_FALSE(plain.Is(base));

  Error twice = Errorf("outer: %w", Errorf("inner: %w", ErrCanceled()));
  EXPECT_TRUE(twice.Is(ErrCanceled()));
  EXPECT_EQ(twice.message(), "outer: inner: context canceled");
}

}  // namespace
}  // namespace velquist
