// goflag: command-line options parsed as Go's flag package parses them, so
// that every program of the system takes its options in the same way:
// "-name", "--name", "-name=value" or "-name value"; a boolean option alone
// means true ("-name=false" clears it; "-name false" does not); parsing stops
// at the first argument that is not an option ("-" alone, or after "--");
// integers are 64-bit and read in Go's base-0 form ("010" is 8, "0x10" is 16,
// "1_000" is 1000).
//
//   goflag::FlagSet fs("recover-volume");
//   std::string config;
//   bool check = false;
//   fs.String("c", &config, "", "Specify the configuration file.");
//   fs.Bool("quarncheck", &check, false, "...");
//   std::string diag;
//   switch (fs.Parse(args, diag)) { ... }   // diag: what goes to standard error
//
// The texts written into `diag` (errors, "Usage of <name>:" and the option
// list) are byte for byte those of Go's flag package.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace goflag {

enum class Outcome {
  kOk,    // options set; Args() holds the arguments after them
  kHelp,  // "-h" or "-help" (not defined as options): usage written to diag
  kBad,   // unknown option, missing or bad value: the error and the usage written to diag
};

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Define an option; the target takes the default at once. Targets must
  // outlive the parse.
  void String(std::string name, std::string* target, std::string def, std::string usage);
  void Int64(std::string name, int64_t* target, int64_t def, std::string usage);
  void Bool(std::string name, bool* target, bool def, std::string usage);
  // Unsigned 64-bit ("uint" in the usage), read as strconv.ParseUint(s, 0, 64).
  void Uint64(std::string name, uint64_t* target, uint64_t def, std::string usage);
  // Floating point ("float" in the usage), read as strconv.ParseFloat(s, 64).
  void Float64(std::string name, double* target, double def, std::string usage);

  Outcome Parse(const std::vector<std::string>& args, std::string& diag);
  // The arguments after the options (after a successful Parse).
  const std::vector<std::string>& Args() const { return rest_; }

  const std::string& Name() const { return name_; }
  // "Usage of <name>:\n" (or "Usage:\n" for an unnamed set), then PrintDefaults().
  std::string Usage() const;
  // One entry per option in name order, as Go's PrintDefaults writes it.
  std::string PrintDefaults() const;

 private:
  enum class Kind { kString, kInt, kBool, kUint, kFloat };
  struct Def {
    std::string name;
    Kind kind;
    std::string usage;
    std::string def_text;  // the default as Go prints it
    void* target;
  };
  const Def* Find(const std::string& name) const;
  void Add(Def d);

  std::string name_;
  std::vector<Def> defs_;  // in name order
  std::vector<std::string> rest_;
};

}  // namespace goflag
