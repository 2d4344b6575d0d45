/*
 * Compiles the JSON reader and writer templates for each record in QUORVANE_API_RECORDS, by
 * expanding one macro of explicit instantiations over that list.
 */
#include "api/records.h"

#include "api/json_read.h"
#include "api/json_write.h"

namespace quorvane::api {

#define QUORVANE_API_RECORD(T)                                                                    \
  template void WriteJson<T>(JsonWriter&, const T&);                                              \
  template void WriteJsonWithout<T>(JsonWriter&, const T&, const std::vector<std::string_view>&); \
  template Status FromJsonValue<T>(const Json&, std::string_view, T*, ReadFailure*);              \
  template Status FromJson<T>(std::string_view, T*, Trailing, ReadFailure*);                      \
  template Status FromJsonMember<T>(std::string_view, std::string_view, std::vector<T>*);

// A record of records.h missing from the list still compiles where used, but fails to link.
QUORVANE_API_RECORDS(QUORVANE_API_RECORD)

#undef QUORVANE_API_RECORD

}  // namespace quorvane::api
