/*
 * Guards one process-wide table of steps; readers get a copy, so steps run without the lock.
 */
#include "engine/core/steps.h"

#include <mutex>

namespace engine {
namespace {
std::mutex g_mu;
Steps* g_steps = new Steps;  // GUARDED_BY(g_mu)
}  // namespace

void InstallSteps(Steps steps) {
  std::lock_guard lk(g_mu);
  *g_steps = std::move(steps);
}

Steps CurrentSteps() {
  std::lock_guard lk(g_mu);
  return *g_steps;
}

}  // namespace engine
