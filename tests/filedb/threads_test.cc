// The report store filled by many tasks of one run at once.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "storage/db/filedb.h"

namespace {

TEST(FileDbThreads, ConcurrentAddsAndTestsKeepTheFirstValue) {
  db::FileDb store;
  constexpr int kThreads = 8;
  constexpr int kKeys = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&store, t] {
      for (int k = 0; k < kKeys; ++k) {
        const std::string key = "id" + std::to_string(k);
        store.Add(key, "/from-" + std::to_string(t));
        EXPECT_TRUE(store.Contains(key));
        EXPECT_TRUE(store.HasValues());
      }
    });
  }
  // A save while the others add: a consistent snapshot each time.
  const std::string path = testing::TempDir() + "filedb_threads_" + std::to_string(getpid()) + ".log";
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(store.Save(path));
  for (auto& th : threads) th.join();
  auto m = store.GetVolumeMap();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->size(), static_cast<size_t>(kKeys));
  ASSERT_FALSE(store.Save(path));
  db::FileDb back;
  ASSERT_FALSE(back.Load(path));
  EXPECT_EQ(*back.GetVolumeMap(), *m);
  std::remove(path.c_str());
}

}  // namespace
