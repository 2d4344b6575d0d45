// Test helper: zip archives written by Python's zipfile module, so the
// gateway is fed archives made by a tool other than its own packer (names are
// taken as given, which also makes hostile archives).
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::testzip {

using Files = std::vector<std::pair<std::string, std::string>>;  // name, content

inline std::string hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() * 2);
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Writes `files` (deflated, in order) to `path`. Returns false when python3
// failed.
inline bool Write(const std::string& path, const Files& files) {
  std::string spec = path + ".spec";
  {
    std::ofstream out(spec, std::ios::binary);
    for (const auto& [name, content] : files) out << hex(name) << ' ' << hex(content) << '\n';
  }
  std::string cmd =
      "python3 -c 'import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[2], \"w\", zipfile.ZIP_DEFLATED) as z:\n"
      "    for line in open(sys.argv[1]):\n"
      "        n, _, c = line.rstrip().partition(\" \")\n"
      "        z.writestr(bytes.fromhex(n).decode(), bytes.fromhex(c))\n' '" +
      spec + "' '" + path + "'";
  int rc = ::system(cmd.c_str());
  ::remove(spec.c_str());
  return rc == 0;
}

inline std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The bytes of a zip holding `files`.
inline std::string Bytes(const std::string& scratch_dir, const Files& files) {
  static int counter = 0;
  std::string path = scratch_dir + "/t" + std::to_string(++counter) + ".zip";
  if (!Write(path, files)) return "";
  std::string data = Read(path);
  ::remove(path.c_str());
  return data;
}

}  // namespace quorvane::testzip
