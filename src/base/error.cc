/*
 * Builds errors and searches their chains. Each factory fills a fresh Error with the fields of its
 * kind, and WithContext wraps an error in a new one that holds the original as its cause.
 * FindCoded and Is walk from the outermost error inwards, so a code or tag stays findable after
 * wrapping.
 */
#include "base/error.h"

namespace quorvane {

Error Error::Plain(std::string message) {
  Error e;
  e.message_ = std::move(message);
  return e;
}

Error Error::Coded(std::string code, int status, std::string message, std::string hint,
                   std::string docs_url) {
  Error e;
  e.code_ = std::move(code);
  e.status_ = status;
  e.message_ = std::move(message);
  e.hint_ = std::move(hint);
  e.docs_url_ = std::move(docs_url);
  return e;
}

Error Error::Sentinel(const ErrorTag& tag, std::string message) {
  Error e;
  e.tag_ = &tag;
  e.message_ = message.empty() ? std::string(tag.text) : std::move(message);
  return e;
}

std::string Error::Text() const {
  if (coded()) return code_ + ": " + message_;
  return message_;
}

Error Error::WithContext(std::string_view ctx) const& {
  Error copy = *this;
  return std::move(copy).WithContext(ctx);
}

Error Error::WithContext(std::string_view ctx) && {
  Error e;
  // Text() has to run before the next line moves this error away. The wrapper has no code, status
  // or tag of its own.
  e.message_ = std::string(ctx) + ": " + Text();
  e.cause_ = std::make_shared<const Error>(std::move(*this));
  return e;
}

const Error* Error::FindCoded() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->coded()) return e;
  }
  return nullptr;
}

bool Error::Is(const ErrorTag& tag) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    // Addresses are compared, so two tags with equal text stay distinct.
    if (e->tag_ == &tag) return true;
  }
  return false;
}

}  // namespace quorvane
