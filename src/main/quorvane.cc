/*
 * Passes the arguments after the program name to Execute, whose result becomes the exit status.
 */
#include <string>
#include <vector>

#include "cli/app.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return quorvane::cli::Execute(args);
}
