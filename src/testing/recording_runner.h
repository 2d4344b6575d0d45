// A process runner for tests: records every program it is asked to run and
// answers through a replaceable function instead of starting anything.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/process.h"

namespace quorvane::testing {

// What a program that exited with `code` and wrote `out` and `err` returns.
inline ProcessResult Exited(int code, std::string out = "", std::string err = "") {
  ProcessResult r;
  r.exit_code = code;
  r.out = std::move(out);
  r.err = std::move(err);
  return r;
}

class RecordingRunner : public ProcessRunner {
 public:
  // Answers every run; the default exits 0 with no output.
  std::function<ProcessResult(const ProcessSpec&)> answer = [](const ProcessSpec&) {
    ProcessResult r;
    r.exit_code = 0;
    return r;
  };

  Result<ProcessResult> Run(const Context&, const ProcessSpec& spec) override {
    std::lock_guard<std::mutex> lock(mu_);
    specs_.push_back(spec);
    return answer(spec);
  }
  // Each run as "path arg1 arg2 ...".
  std::vector<std::string> Commands() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const ProcessSpec& s : specs_) out.push_back(s.path + " " + Join(s.args, " "));
    return out;
  }
  std::vector<ProcessSpec> Specs() {
    std::lock_guard<std::mutex> lock(mu_);
    return specs_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    specs_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<ProcessSpec> specs_;
};

}  // namespace quorvane::testing
