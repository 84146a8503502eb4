// The strategy TCP variants through the factory, with each other and with
// raw peers that speak the frame format.
#include "strategy_support.h"

using namespace sttest;

namespace
{
void EchoBothWays(int concurrency)
{
  Recorder::get().reset();
  Link o;
  o.concurrency = concurrency;
  End server(COMM_SERVER, o);
  ASSERT_TRUE(server.start());
  End client(COMM_CLIENT, o, server.port());
  ASSERT_TRUE(client.start());
  ASSERT_EQ(client.writeAll("hello"), 0);
  ASSERT_TRUE(Recorder::get().waitFor([](const std::vector<Delivery>& v) {
    for (auto& d : v)
      if (d.data == "hello")
        return true;
    return false;
  }));
  const std::vector<int> handles = ServerHandles(server.server());
  ASSERT_EQ(handles.size(), 1u);
  ASSERT_EQ(server.write(H(handles[0]), "world"), 0);
  ASSERT_TRUE(Recorder::get().waitFor([](const std::vector<Delivery>& v) {
    for (auto& d : v)
      if (d.data == "world")
        return true;
    return false;
  }));
}
}  // namespace

TEST(StrategyEndToEnd, ReactiveKind) { EchoBothWays(CONCURRENCY_REACTIVE); }
TEST(StrategyEndToEnd, ProactiveKind) { EchoBothWays(CONCURRENCY_PROACTIVE); }
TEST(StrategyEndToEnd, ThreadKind) { EchoBothWays(CONCURRENCY_THREAD); }
