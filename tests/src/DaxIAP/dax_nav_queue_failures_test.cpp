// The navigator's command queue when the primitives it makes cannot be
// made: its creation and a synchronous command's wait object give 12, and
// the queue works once a later creation succeeds.

#include <gtest/gtest.h>

#include "DaxNavCommand.h"
#include "primitive_failures.h"

namespace {

class InlineNavigator final : public IDaxNavCommandProcessor {
 public:
  NavCmd* ProcessCommand(NavCmd* cmd) override { return cmd->Error(static_cast<VelmoraError>(cmd->word[0])); }
  void UnblockThread() override {}
};

TEST(DaxNavQueueFailureTest, EachMissingPrimitiveGives12) {
  InlineNavigator nav;
  for (uint64_t fail_at = 1; fail_at <= 2; ++fail_at) {
    DaxNavCommandQueue queue;
    {
      dax_iap_test::PrimitiveWindow window(fail_at);
      EXPECT_EQ(queue.Create(&nav), DAXERR_OUT_OF_MEMORY) << "creation " << fail_at << " fails";
    }
    NavCmd cmd(5, 3);
    EXPECT_EQ(queue.SendCommand(&cmd), DAXERR_NOT_AVAILABLE) << "nothing half made is used";
    EXPECT_EQ(queue.Create(&nav), DAX_OK) << "made later";
  }
  // A queue that works; the sender's wait object (its mutex, then its
  // condition) fails: 12 and nothing is queued.
  DaxNavCommandQueue queue;
  ASSERT_EQ(queue.Create(&nav), DAX_OK);
  for (uint64_t fail_at = 1; fail_at <= 2; ++fail_at) {
    NavCmd cmd(5, 3);
    {
      dax_iap_test::PrimitiveWindow window(fail_at);
      EXPECT_EQ(queue.SendCommand(&cmd), DAXERR_OUT_OF_MEMORY) << "creation " << fail_at << " fails";
    }
    EXPECT_FALSE(queue.PeekCommand());
  }
  NavCmd* posted = new (std::nothrow) NavCmd(5);
  EXPECT_EQ(queue.PostCommand(posted), DAX_OK) << "a posted command needs no wait object";
  NavCmd* taken = queue.ReadCommand(false);
  ASSERT_EQ(taken, posted);
  taken->Error(0);
}

}  // namespace
