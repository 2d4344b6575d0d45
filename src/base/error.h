// Errors as values.
//
// An `Error` is either a business error with a stable `code` (the wire error:
// code, message, hint, docs_url and the HTTP status it travels with) or a plain
// failure with only a message (a disk, a child process, a library). Context is
// added as an error travels up with `WithContext`, which keeps the original as
// the `cause`, so a caller can still find a wrapped business error (`FindCoded`)
// or a sentinel (`Is`).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace quorvane {

// Identity of a sentinel error (for example the store's "not found"). Compare
// by address: `static const ErrorTag kNotFound{"not found"};`.
struct ErrorTag {
  const char* text;
};

class Error {
 public:
  Error() = default;

  // A plain failure: no code, status 0.
  static Error Plain(std::string message);
  // A business error with a stable code and the HTTP status it travels with.
  static Error Coded(std::string code, int status, std::string message, std::string hint = "",
                     std::string docs_url = "");
  // A sentinel failure carrying `tag` (its text is the tag's text unless given).
  static Error Sentinel(const ErrorTag& tag, std::string message = "");

  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  const std::string& hint() const { return hint_; }
  const std::string& docs_url() const { return docs_url_; }
  int status() const { return status_; }
  const ErrorTag* tag() const { return tag_; }
  const Error* cause() const { return cause_.get(); }

  Error& set_hint(std::string h) { hint_ = std::move(h); return *this; }
  Error& set_docs_url(std::string u) { docs_url_ = std::move(u); return *this; }
  Error& set_status(int s) { status_ = s; return *this; }
  // The errno of a failed system call, 0 when none.
  int sys_errno() const { return errno_; }
  Error& set_sys_errno(int e) { errno_ = e; return *this; }

  bool coded() const { return !code_.empty(); }

  // Text form: "code: message" for a coded error, the message otherwise.
  std::string Text() const;

  // Returns a plain error "ctx: <this text>" whose cause is this error.
  Error WithContext(std::string_view ctx) const&;
  Error WithContext(std::string_view ctx) &&;

  // The first coded error in the chain starting at this one, or null.
  const Error* FindCoded() const;
  // True when this error or any cause carries `tag`.
  bool Is(const ErrorTag& tag) const;

 private:
  std::string code_;
  std::string message_;
  std::string hint_;
  std::string docs_url_;
  int status_ = 0;
  int errno_ = 0;
  const ErrorTag* tag_ = nullptr;
  std::shared_ptr<const Error> cause_;
};

// Tag type for the success of a `Status`.
struct Ok {};

// Result<T> holds a T or an Error. Result<void> is spelled `Status`.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}      // NOLINT
  template <typename U, typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                    !std::is_same_v<std::decay_t<U>, Error> &&
                                                    !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& u) : v_(std::in_place_index<0>, T(std::forward<U>(u))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Ok) {}                                // NOLINT
  Result(Error e) : err_(std::move(e)) {}      // NOLINT

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { return *err_; }
  Error&& error() && { return std::move(*err_); }

  // Adds context to a failure; success stays success.
  Result<void> WithContext(std::string_view ctx) const {
    if (ok()) return {};
    return err_->WithContext(ctx);
  }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;

inline Status OkStatus() { return {}; }

}  // namespace quorvane

// Propagates a failed Status or Result.
#define QV_CONCAT_INNER(a, b) a##b
#define QV_CONCAT(a, b) QV_CONCAT_INNER(a, b)

#define TRY(expr)                                        \
  do {                                                   \
    auto&& qv_try_result = (expr);                       \
    if (!qv_try_result.ok())                             \
      return std::move(qv_try_result).error();           \
  } while (0)

// TRY_ASSIGN(name, expr): declares `auto name` holding the value of a Result.
#define TRY_ASSIGN(name, expr) TRY_ASSIGN_IMPL(QV_CONCAT(qv_res_, __LINE__), name, expr)
#define TRY_ASSIGN_IMPL(tmp, name, expr)             \
  auto tmp = (expr);                                 \
  if (!tmp.ok()) return std::move(tmp).error();      \
  auto name = std::move(tmp).value()
