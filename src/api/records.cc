#include "api/records.h"

#include <optional>
#include <type_traits>

#include "api/json_read.h"
#include "base/format.h"

namespace quorvane::api {
namespace {

template <typename M>
constexpr bool kIsOptional = false;
template <typename M>
constexpr bool kIsOptional<std::optional<M>> = true;

// Times and nested records have no empty form to leave out.
template <typename M>
constexpr bool kAlwaysWritten = std::is_same_v<M, Time> || WireRecord<M>;

template <typename R, typename M>
constexpr bool omitFits(const FieldSpec<R, M>& f) {
  return !kAlwaysWritten<M> || f.omit == Omit::kNever;
}

// ---- Writing ----

// A value that JsonWriter::Field cannot take: a time or a nested record.
template <typename M>
void writeValue(JsonWriter& w, const M& v) {
  if constexpr (std::is_same_v<M, Time>) {
    w.String(FormatTime(v));
  } else if constexpr (std::is_same_v<M, int64_t>) {
    w.Int(v);
  } else {
    WriteJson(w, v);
  }
}

template <typename R, typename M>
void writeField(JsonWriter& w, const FieldSpec<R, M>& f, const R& record) {
  const M& v = record.*f.member;
  if constexpr (std::is_same_v<M, std::string>) {
    if (f.raw) {
      if (f.omit == Omit::kEmpty && v.empty()) return;
      w.Key(f.key).Raw(v);  // empty text writes null
      return;
    }
  }
  if constexpr (kIsOptional<M>) {
    if (v) {
      w.Key(f.key);
      writeValue(w, *v);
    } else if (f.omit == Omit::kNever) {
      w.Key(f.key).Null();
    }
  } else if constexpr (kAlwaysWritten<M>) {
    w.Key(f.key);
    writeValue(w, v);
  } else {
    w.Field(f.key, v, f.omit);
  }
}

// ---- Reading ----

template <typename R, typename M>
void readField(ObjectReader& r, const FieldSpec<R, M>& f, R* record) {
  M* out = &(record->*f.member);
  if constexpr (std::is_same_v<M, std::string>) {
    if (f.raw) {
      r.Raw(f.key, out);
    } else {
      r.Str(f.key, out);
    }
  } else if constexpr (std::is_same_v<M, int64_t>) {
    r.Int(f.key, out);
  } else if constexpr (std::is_same_v<M, bool>) {
    r.Bool(f.key, out);
  } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
    r.Strings(f.key, out);
  } else if constexpr (std::is_same_v<M, Time>) {
    r.Time(f.key, out);
  } else if constexpr (std::is_same_v<M, std::optional<int64_t>>) {
    r.OptInt(f.key, out);
  } else if constexpr (std::is_same_v<M, std::optional<Time>>) {
    r.OptTime(f.key, out);
  } else if constexpr (kIsOptional<M>) {
    r.OptRecord(f.key, out);
  } else {
    static_assert(WireRecord<M>, "no reader for this member type");
    r.Record(f.key, out);
  }
}

}  // namespace

template <WireRecord T>
void WriteJson(JsonWriter& w, const T& v) {
  static_assert(std::apply([](const auto&... f) { return (omitFits(f) && ...); }, T::kWireFields),
                "times and nested records are always written: give them no Omit");
  w.BeginObject();
  std::apply([&](const auto&... f) { (writeField(w, f, v), ...); }, T::kWireFields);
  w.EndObject();
}

template <WireRecord T>
void WriteJsonWithout(JsonWriter& w, const T& v, const std::vector<std::string_view>& skip) {
  auto skipped = [&](std::string_view key) {
    for (std::string_view s : skip) {
      if (s == key) return true;
    }
    return false;
  };
  w.BeginObject();
  std::apply([&](const auto&... f) { ((skipped(f.key) ? void() : writeField(w, f, v)), ...); },
             T::kWireFields);
  w.EndObject();
}

template <WireRecord T>
Status FromJsonValue(const Json& v, std::string_view text, T* out) {
  ObjectReader r(v, text, T::kWireName);
  std::apply([&](const auto&... f) { (readField(r, f, out), ...); }, T::kWireFields);
  return r.Done();
}

// ---- Whole documents ----

template <typename T>
Status FromJson(std::string_view text, T* out, Trailing trailing) {
  Json value;
  std::string_view value_text;
  TRY(ParseJson(text, trailing, &value, &value_text));
  return FromJsonValue(value, value_text, out);
}

template <typename T>
Status FromJsonMember(std::string_view text, std::string_view key, std::vector<T>* out) {
  out->clear();
  Json value;
  std::string_view value_text;
  TRY(ParseJson(text, Trailing::kReject, &value, &value_text));
  if (value.is_null()) return OkStatus();
  if (!value.is_object()) {
    return Error::Plain("want an object, got " + std::string(value.type_name()));
  }
  auto it = value.find(key);
  if (it == value.end()) return OkStatus();
  std::string_view list_text = JsonMemberText(value_text, key).value_or(std::string_view());
  return FromJsonValue(*it, list_text, out).WithContext(Format("member %q", {key}));
}

// Every record of records.h, each once.
#define QUORVANE_API_RECORD(T)                                         \
  template void WriteJson<T>(JsonWriter&, const T&);                   \
  template void WriteJsonWithout<T>(JsonWriter&, const T&,             \
                                    const std::vector<std::string_view>&); \
  template Status FromJsonValue<T>(const Json&, std::string_view, T*); \
  template Status FromJson<T>(std::string_view, T*, Trailing);         \
  template Status FromJsonMember<T>(std::string_view, std::string_view, std::vector<T>*)

QUORVANE_API_RECORD(User);
QUORVANE_API_RECORD(Token);
QUORVANE_API_RECORD(MeResponse);
QUORVANE_API_RECORD(InviteRequest);
QUORVANE_API_RECORD(Invite);
QUORVANE_API_RECORD(DeviceStartRequest);
QUORVANE_API_RECORD(DeviceStartResponse);
QUORVANE_API_RECORD(DevicePollRequest);
QUORVANE_API_RECORD(DevicePollResponse);
QUORVANE_API_RECORD(Site);
QUORVANE_API_RECORD(CreateSiteRequest);
QUORVANE_API_RECORD(Version);
QUORVANE_API_RECORD(Changed);
QUORVANE_API_RECORD(PublishReceipt);
QUORVANE_API_RECORD(RollbackRequest);
QUORVANE_API_RECORD(LogsResponse);
QUORVANE_API_RECORD(Limits);
QUORVANE_API_RECORD(ZonesResponse);
QUORVANE_API_RECORD(SiteAlias);
QUORVANE_API_RECORD(DomainRequest);
QUORVANE_API_RECORD(Approval);
QUORVANE_API_RECORD(ApprovalRequest);
QUORVANE_API_RECORD(ApprovalReceipt);
QUORVANE_API_RECORD(BlueprintInfo);
QUORVANE_API_RECORD(CreateWPSiteRequest);
QUORVANE_API_RECORD(WPCredentials);
QUORVANE_API_RECORD(WPSiteReceipt);
QUORVANE_API_RECORD(WPRunRequest);
QUORVANE_API_RECORD(WPRunResponse);
QUORVANE_API_RECORD(WPAccountRequest);
QUORVANE_API_RECORD(WPAccount);
QUORVANE_API_RECORD(WPPluginsRequest);
QUORVANE_API_RECORD(WPPlugins);
QUORVANE_API_RECORD(LaravelApp);
QUORVANE_API_RECORD(ArtisanRunRequest);
QUORVANE_API_RECORD(ArtisanRunResponse);
QUORVANE_API_RECORD(AuditEntry);
QUORVANE_API_RECORD(NoArgs);
QUORVANE_API_RECORD(SiteRef);
QUORVANE_API_RECORD(LogsQuery);
QUORVANE_API_RECORD(AuditQuery);
QUORVANE_API_RECORD(LoginRef);
QUORVANE_API_RECORD(TokenRef);
QUORVANE_API_RECORD(ApprovalRef);
QUORVANE_API_RECORD(DomainRef);
QUORVANE_API_RECORD(AppMemberRef);
QUORVANE_API_RECORD(Done);

#undef QUORVANE_API_RECORD

}  // namespace quorvane::api
