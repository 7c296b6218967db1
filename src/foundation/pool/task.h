// task::Task: a unit of work that a worker pool runs.
//
// Tasks are handed to a pool as shared handles (TaskPtr); the pool drops its
// handle once Execute returns, or when a stop drops the task unrun. A task that
// produces a result carries its own reply slot (conc::OneShotSender) and fills
// it in Execute; dropping the task unrun wakes the waiter with no value.
#pragma once

#include <memory>
#include <string>

#include "foundation/gofmt.h"

namespace task {

class Task {
 public:
  virtual ~Task() = default;

  // Does the work; the pool calls it with no arguments, once.
  virtual void Execute() = 0;

  // How the task shows in log lines. It must never hold a secret (access
  // tokens, passwords): a task that carries one keeps the default or overrides
  // this with a form that leaves the secret out. Default: the type's name.
  virtual std::string LogForm() const;
};

using TaskPtr = std::shared_ptr<Task>;

// Every task, of whatever derived type, formats as its log form ("%v", "%+v").
gofmt::Value GoValue(const Task& t);

}  // namespace task
