// Command-line flags.
//
// "-name=value", "-name value" or the same with two dashes; a boolean flag
// alone is true and takes a value only after "=". Parsing stops at the first
// argument that is not a flag ("-" alone and anything not starting with "-")
// and after a "--". -h / -help print "Usage of NAME:" and the flag list to
// standard error and exit 0; an undefined flag or a bad value prints the
// error and the usage and exits 2.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace kestrun::base {

class FlagSet {
 public:
  explicit FlagSet(std::string name);
  ~FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each returns a pointer that stays valid for the life of the flag set.
  std::string* String(const std::string& name, std::string def, const std::string& usage);
  bool* Bool(const std::string& name, bool def, const std::string& usage);
  std::int64_t* Int(const std::string& name, std::int64_t def, const std::string& usage);
  std::chrono::nanoseconds* Duration(const std::string& name, std::chrono::nanoseconds def,
                                     const std::string& usage);
  // A string flag that may be given several times: each occurrence appends
  // its value (empty by default).
  std::vector<std::string>* Strings(const std::string& name, const std::string& usage);

  // Parses; on -h/-help or an error prints and ends the process (0 or 2).
  void Parse(const std::vector<std::string>& args);
  // Parses without ending the process: returns ErrHelp for -h/-help, or the
  // error (after printing it and the usage to the output).
  Error TryParse(const std::vector<std::string>& args);

  // Arguments left after the flags.
  const std::vector<std::string>& Args() const;
  // Prints "Usage of NAME:" and the flag list.
  void PrintUsage() const;
  // Where usage and errors go (default stderr).
  void SetOutput(std::FILE* f);
  // True when the flag was given on the command line.
  bool Given(const std::string& name) const;

  const std::string& name() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

extern const Error ErrHelp;  // "flag: help requested"

}  // namespace kestrun::base
