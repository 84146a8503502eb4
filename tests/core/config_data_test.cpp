#include <gtest/gtest.h>
#include <YCommFactory.h>

TEST(ConfigData, DefaultConstructorDescribesProactorTcpClient)
{
  YCommFactoryConfigData c;
  EXPECT_EQ(c.GetCommChannel(), CHNL_TCP);
  EXPECT_STREQ(c.GetCompressionType(), "LZO_1Z");
}
