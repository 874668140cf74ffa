#include "lib/limits/descriptors.h"

#include <gtest/gtest.h>

namespace kestrune::limits {
namespace {

size_t Sum(const DescriptorBudget& b) {
  return b.stores + b.reserve + b.admin + b.p2p + b.turn + b.sfu + b.clients;
}

TEST(DescriptorBudgetTest, EveryKindGetsAShareAndTheSharesNeverExceedTheLimit) {
  struct Case {
    size_t limit;
    size_t relay_ports;
    size_t sfu;
  };
  for (const Case c : {Case{64, 41, 0}, {256, 41, 0}, {1024, 41, 0}, {4096, 41, 0}, {20000, 41, 0},
                       {1 << 20, 16384, 0}, {1024, 41, 100000}, {20000, 16384, 0}}) {
    SCOPED_TRACE(c.limit);
    const DescriptorBudget b = SplitDescriptors(c.limit, {c.relay_ports, c.sfu});
    EXPECT_LE(Sum(b), c.limit);
    EXPECT_GE(b.clients, c.limit / 4);
    for (size_t share : {b.stores, b.reserve, b.admin, b.p2p, b.turn, b.sfu}) EXPECT_GE(share, 1u);
    EXPECT_LE(b.turn, c.relay_ports + 1);
  }
}

TEST(DescriptorBudgetTest, ALargeLimitGoesMostlyToClients) {
  const DescriptorBudget b = SplitDescriptors(20000, {41, 0});
  EXPECT_EQ(b.turn, 42u);  // the listener and the whole relay range
  EXPECT_EQ(b.p2p, 512u);
  EXPECT_EQ(b.admin, 256u);
  EXPECT_EQ(b.sfu, 1250u);
  EXPECT_GT(b.clients, 17000u);
}

TEST(DescriptorBudgetTest, AnOperatorsParticipantCapIsKeptWhenItFits) {
  EXPECT_EQ(SplitDescriptors(20000, {41, 300}).sfu, 300u);
  EXPECT_LT(SplitDescriptors(1024, {41, 100000}).sfu, 1024u);
}

}  // namespace
}  // namespace kestrune::limits
