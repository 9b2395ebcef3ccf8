// Error values: the one error currency of the agent.
//
// An operation that can fail returns an `Error` (absent on success) or a
// `Result<T>` (a value or an error). Nothing is thrown across package
// boundaries. Wrapping an error puts a prefix before the cause's text:
// "prefix: cause".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kelo::platform {

class [[nodiscard]] Error {
 public:
  // No error.
  Error() = default;
  // An error with the given text.
  explicit Error(std::string text) : text_(std::move(text)) {}

  // True when this holds an error.
  explicit operator bool() const { return text_.has_value(); }
  bool ok() const { return !text_.has_value(); }

  // The error text; empty when there is no error.
  const std::string& text() const {
    static const std::string kEmpty;
    return text_ ? *text_ : kEmpty;
  }

  // Returns "prefix: text" for an error, and no error for no error.
  Error Wrap(std::string_view prefix) const {
    if (!text_) return Error();
    std::string s;
    s.reserve(prefix.size() + 2 + text_->size());
    s.append(prefix).append(": ").append(*text_);
    return Error(std::move(s));
  }

  bool operator==(const Error&) const = default;

 private:
  std::optional<std::string> text_;
};

// The system's text for an errno value (strerror, thread-safe).
std::string ErrnoText(int errnum);

// The text in double quotes with backslash escapes: the one rule by which
// error messages and log lines print names, topics and paths. \" \\ \a \b
// \f \n \r \t \v, other bytes below 0x20, 0x7F and bytes that are not valid
// UTF-8 as \xNN; printable text, valid multi-byte UTF-8 included, as is.
std::string Quote(std::string_view text);

// Escaped like Quote, without the quotes and leaving `"` and `\` alone: for
// messages that repeat bytes of hostile input.
std::string EscapeUnprintable(std::string_view text);

// A value of type T, or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : v_(std::move(err)) {}  // NOLINT: must hold an error

  bool ok() const { return v_.index() == 0; }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace kelo::platform
