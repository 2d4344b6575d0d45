// Helpers for the archive tests: a scratch directory, files and the
// tools (zip, unzip, python3) run through the shell with quoted arguments.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "archive/internal.h"
#include "base/fs.h"

namespace quorvane::archive::testutil {

inline std::string SourceDir() {
  const char* s = ::getenv("QUORVANE_SOURCE_DIR");
  return s != nullptr ? s : ".";
}

// A fresh directory under /tmp, removed with its contents at the end.
class Scratch {
 public:
  Scratch() : dir_(*TempDir::Create("/tmp", "qv-archive-test-")) {}
  const std::string& path() const { return dir_.path(); }
  std::string operator/(const std::string& rel) const { return path() + "/" + rel; }

 private:
  TempDir dir_;
};

// Single-quoted for the shell.
inline std::string Sh(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Runs a shell command line; returns its exit status (-1 when it did not exit).
inline int RunShell(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Runs a command and returns its standard output.
inline std::string Output(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = ::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every path below `root` (files, directories, links), relative and sorted;
// directories end in "/". Links are listed, never followed.
inline std::vector<std::string> ListTree(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::string rel = std::filesystem::relative(it->path(), root).string();
    if (it->is_directory() && !it->is_symlink()) rel += "/";
    out.push_back(rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace quorvane::archive::testutil
