#include "service/service.h"

namespace quorvane::service {

// Defined here so the interface's vtable has one home.
Service::~Service() = default;

}  // namespace quorvane::service
