#include "foundation/pool/queue.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace {

using queueTunsafe::Queue;

std::vector<int> Walk(Queue<int>& q) {
  std::vector<int> seen;
  for (auto [v, c] = q.NextItem(); !c.AtEnd(); std::tie(v, c) = q.NextItem(c)) seen.push_back(*v);
  return seen;
}

TEST(Queue, DequeueOnEmptyLeavesItEmpty) {
  Queue<int> q;
  EXPECT_EQ(q.DequeueTUnsafe(), std::nullopt);
  EXPECT_EQ(q.Len(), 0);
  auto [v, c] = q.NextItem();
  EXPECT_EQ(v, nullptr);
  EXPECT_TRUE(c.AtEnd());
}

TEST(Queue, LastElementLeavingClearsTheTail) {
  // A tail left pointing at the freed element would corrupt the next enqueue.
  Queue<int> q;
  q.EnqueueTUnsafe(1);
  EXPECT_EQ(q.DequeueTUnsafe(), 1);
  EXPECT_EQ(q.Len(), 0);
  EXPECT_TRUE(q.NextItem().second.AtEnd());
  q.EnqueueTUnsafe(2);
  q.EnqueueTUnsafe(3);
  EXPECT_EQ(Walk(q), (std::vector<int>{2, 3}));
  EXPECT_EQ(q.DequeueTUnsafe(), 2);
  EXPECT_EQ(q.DequeueTUnsafe(), 3);
  EXPECT_EQ(q.DequeueTUnsafe(), std::nullopt);
}

TEST(Queue, FirstInFirstOutAndLen) {
  Queue<int> q;
  for (int i = 0; i < 100; ++i) q.EnqueueTUnsafe(i);
  EXPECT_EQ(q.Len(), 100);
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(q.DequeueTUnsafe(), i);
    EXPECT_EQ(q.Len(), 99 - i);
  }
}

TEST(Queue, NextItemWalksWithoutChanging) {
  Queue<int> q;
  for (int i : {4, 5, 6}) q.EnqueueTUnsafe(i);
  EXPECT_EQ(Walk(q), (std::vector<int>{4, 5, 6}));
  EXPECT_EQ(q.Len(), 3);
  // Past the end: no value and the end cursor.
  auto [v1, c1] = q.NextItem();
  auto [v2, c2] = q.NextItem(c1);
  auto [v3, c3] = q.NextItem(c2);
  auto [v4, c4] = q.NextItem(c3);
  EXPECT_EQ(*v3, 6);
  EXPECT_EQ(v4, nullptr);
  EXPECT_TRUE(c4.AtEnd());
  // Values can be changed in place through the walk.
  *v2 = 50;
  EXPECT_EQ(Walk(q), (std::vector<int>{4, 50, 6}));
  EXPECT_EQ(q.DequeueTUnsafe(), 4);
}

TEST(Queue, InitAndMoveHandOverOwnedValues) {
  // Move-only values; the sanitizer build reports any element left unfreed.
  Queue<std::unique_ptr<std::string>> q;
  q.EnqueueTUnsafe(std::make_unique<std::string>("a"));
  q.EnqueueTUnsafe(std::make_unique<std::string>("b"));
  Queue<std::unique_ptr<std::string>> moved(std::move(q));
  EXPECT_EQ(q.Len(), 0);
  EXPECT_EQ(moved.Len(), 2);
  q.EnqueueTUnsafe(std::make_unique<std::string>("c"));  // the moved-from list is usable
  EXPECT_EQ(**q.DequeueTUnsafe(), "c");
  EXPECT_EQ(**moved.DequeueTUnsafe(), "a");
  moved.Init();
  EXPECT_EQ(moved.Len(), 0);
  EXPECT_EQ(moved.DequeueTUnsafe(), std::nullopt);
  moved.EnqueueTUnsafe(std::make_unique<std::string>("d"));  // left for the destructor
}

}  // namespace
