// Runs the Go oracle of the policy-rule tests (tests/policyrules/oracle).
#pragma once

#include <string>
#include <vector>

namespace policyrules_test {

// The oracle binary, from POLICYRULES_ORACLE; empty when unset.
std::string OraclePath();

// Runs the oracle with `mode`, feeding `input` on its standard input; its
// standard output. Fails the calling test (gtest ADD_FAILURE) when the
// oracle cannot run or exits non-zero.
std::string RunOracle(const std::string& mode, const std::string& input);

std::string Hex(const std::string& s);
std::string Unhex(const std::string& h);

// One question for the "rows" mode: an op and its arguments.
struct Row {
  std::string op;
  std::vector<std::string> args;
};
// The oracle's answer for every row, in order; empty (and the test failed)
// when the oracle did not answer every row.
std::vector<std::string> AskOracle(const std::vector<Row>& rows);

// A readable, escaped form of a text for failure messages.
std::string Show(const std::string& s);

}  // namespace policyrules_test
