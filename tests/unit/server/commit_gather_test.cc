// A turn whose group will be flushed waits for as many committing
// connections as the last flushed group had, never longer than its moment,
// and a group of no-sync commits never waits.
#include "server/commit_gather.h"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

TEST(CommitGather, WaitsForTheConnectionsOfTheLastFlushedGroupWithinItsMoment) {
  CommitGather g;
  g.note_join(5);
  EXPECT_EQ(g.wait_us(true, 1000), 0) << "no flushed group yet: nothing to wait for";
  g.note_join(6);
  g.note_join(6);  // one connection, counted once
  g.note_join(7);
  g.end_turn(true);  // three connections shared that flush

  g.note_join(7);
  EXPECT_EQ(g.wait_us(false, 1000), 0) << "a group that will not be flushed";
  EXPECT_EQ(g.wait_us(true, 1000), kCommitGatherUs);
  EXPECT_EQ(g.wait_us(true, 1040), kCommitGatherUs - 40) << "one moment per turn, not per ask";
  g.note_join(5);
  EXPECT_GT(g.wait_us(true, 1050), 0);
  g.note_join(6);
  EXPECT_EQ(g.wait_us(true, 1060), 0) << "all three have joined";
  g.end_turn(true);

  // One of them stops committing: the turn waits out its moment once, and
  // the next flushed turn expects only those that came.
  g.note_join(5);
  g.note_join(6);
  EXPECT_GT(g.wait_us(true, 2000), 0);
  EXPECT_EQ(g.wait_us(true, 2000 + kCommitGatherUs), 0) << "the moment is over";
  g.end_turn(true);
  g.note_join(5);
  g.note_join(6);
  EXPECT_EQ(g.wait_us(true, 3000), 0);

  // A turn whose group ended without a flush leaves the expectation alone.
  g.end_turn(false);
  g.note_join(5);
  EXPECT_GT(g.wait_us(true, 4000), 0);
  g.end_turn(true);
  EXPECT_EQ(g.wait_us(true, 5000), 0) << "a turn in which nothing joined";
}

}  // namespace
}  // namespace kestrune
