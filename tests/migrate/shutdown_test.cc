// The real pause of the migration step ends early when the agent shuts down.
// Its own program: the shutdown channel closes once per process.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "engine/core/state.h"
#include "engine/migrate/migrate.h"

namespace {

using std::chrono::milliseconds;

TEST(MigratePause, EndsAtShutdown) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(engine::PauseFor(milliseconds(20)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(20));
  std::jthread closer([] {
    std::this_thread::sleep_for(milliseconds(50));
    engine::ShutdownChannel().Close();
  });
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(engine::PauseFor(std::chrono::seconds(60)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_FALSE(engine::PauseFor(std::chrono::seconds(60)));  // and at once afterwards
}

}  // namespace
