// Named points where the process can be made to stop dead, as a power cut or
// kill -9 would stop it, or to pause, so that tests can prove the recovery
// from each and reach the moments between two steps.
//
// QUORVANE_CRASH_AT=<name> in the environment makes the first CrashPoint(name)
// reached end the process at once with _exit(137): no destructor, no flush,
// no unwinding. QUORVANE_STALL_AT=<name> makes every CrashPoint(name) wait 3
// seconds instead. Either writes "crash point reached: <name>" or "stall
// point reached: <name>" to standard error first. Without the variables a
// crash point costs two comparisons.
#pragma once

#include <string_view>

namespace quorvane {

inline constexpr char kCrashAtEnv[] = "QUORVANE_CRASH_AT";
inline constexpr char kStallAtEnv[] = "QUORVANE_STALL_AT";

void CrashPoint(std::string_view name);

}  // namespace quorvane
