/*
 * Turns the payload of a command call into typed C++ arguments and delivers the call's one answer.
 * arg looks a key up through args and hands the value to the Decode specialisation for the
 * requested type; a failure comes back as an error Result naming key and command. optional_arg
 * puts the absent and null cases in front of arg. resolve and reject share the answered_ flag, so
 * whichever runs first uses up the call.
 */
#include "shell/invoke.hpp"

#include <cstdint>
#include <limits>

#include "shell/app.hpp"
#include "shell/impl/core.hpp"

namespace tarvex::shell {
namespace {

// Never deleted, so references handed out by args stay valid even while static objects are
// destroyed at exit.
const json& empty_object() {
  static const json* obj = new json(json::object());
  return *obj;
}

std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::value_t::string: return "string " + v.dump();
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    // Reached for binary and discarded values.
    default: return "unsupported value";
  }
}

// Left undefined, so a type without a specialisation fails to compile.
template <class T>
struct Decode;

template <>
struct Decode<std::string> {
  static Result<std::string> from(const json& v) {
    if (!v.is_string()) return make_error(json_type_mismatch(v, "a string"));
    return v.get<std::string>();
  }
};

template <>
struct Decode<bool> {
  static Result<bool> from(const json& v) {
    if (!v.is_boolean()) return make_error(json_type_mismatch(v, "a boolean"));
    return v.get<bool>();
  }
};

template <>
struct Decode<double> {
  static Result<double> from(const json& v) {
    // Integers pass too: 3 decodes as 3.0.
    if (!v.is_number()) return make_error(json_type_mismatch(v, "f64"));
    return v.get<double>();
  }
};

template <>
struct Decode<json> {
  // Takes whatever is there, null included.
  static Result<json> from(const json& v) { return v; }
};

// Range-checks before narrowing: 300 asked for as u8 exceeds 255 and is an error, not 44. A float
// is a type mismatch even when whole, such as 3.0.
template <class I>
Result<I> decode_integer(const json& v, const char* name) {
  // Must come first: is_number_integer is also true for unsigned values, and reading those above
  // the int64 maximum as signed would change them.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
      return make_error("invalid value: integer `" + v.dump() + "`, expected " + name);
    }
    return static_cast<I>(u);
  }
  if (v.is_number_integer()) {
    auto s = v.get<std::int64_t>();
    if (s < static_cast<std::int64_t>(std::numeric_limits<I>::min()) ||
        (s > 0 && static_cast<std::uint64_t>(s) > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))) {
      return make_error("invalid value: integer `" + v.dump() + "`, expected " + name);
    }
    return static_cast<I>(s);
  }
  return make_error(json_type_mismatch(v, name));
}

template <>
struct Decode<std::int32_t> {
  static Result<std::int32_t> from(const json& v) { return decode_integer<std::int32_t>(v, "i32"); }
};
template <>
struct Decode<std::int64_t> {
  static Result<std::int64_t> from(const json& v) { return decode_integer<std::int64_t>(v, "i64"); }
};
template <>
struct Decode<std::uint32_t> {
  static Result<std::uint32_t> from(const json& v) { return decode_integer<std::uint32_t>(v, "u32"); }
};
template <>
struct Decode<std::uint64_t> {
  static Result<std::uint64_t> from(const json& v) { return decode_integer<std::uint64_t>(v, "u64"); }
};
template <>
struct Decode<std::uint8_t> {
  static Result<std::uint8_t> from(const json& v) { return decode_integer<std::uint8_t>(v, "u8"); }
};

// Elements go through their own Decode; the first bad one fails the whole array, and its error
// carries no index.
template <class E>
struct Decode<std::vector<E>> {
  static Result<std::vector<E>> from(const json& v) {
    if (!v.is_array()) return make_error(json_type_mismatch(v, "a sequence"));
    std::vector<E> out;
    out.reserve(v.size());
    for (const auto& e : v) {
      auto r = Decode<E>::from(e);
      if (!r) return r.error();
      out.push_back(std::move(r).value());
    }
    return out;
  }
};

}  // namespace

std::string json_type_mismatch(const json& value, std::string_view expected) {
  return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

Invoke::Invoke(std::shared_ptr<detail::Core> core, InvokeRequest request, Responder responder)
    : core_(std::move(core)),
      request_(std::move(request)),
      responder_(std::move(responder)),
      answered_(std::make_shared<bool>(false)) {}

// A payload that is not an object reads as an empty one, so arg reports the key as missing.
const json& Invoke::args() const {
  if (has_bytes()) return empty_object();
  const json& j = std::get<0>(request_.payload);
  return j.is_object() ? j : empty_object();
}

// The reference points into request_ and lives no longer than this Invoke. A JSON call yields an
// empty vector.
const std::vector<std::uint8_t>& Invoke::bytes() const {
  static const std::vector<std::uint8_t>* none = new std::vector<std::uint8_t>();
  return has_bytes() ? std::get<1>(request_.payload) : *none;
}

AppHandle Invoke::app_handle() const { return AppHandle(core_); }

template <class T>
Result<T> Invoke::arg(std::string_view key) const {
  const std::string k(key);
  auto wrap = [&](const std::string& detail) {
    return make_error("invalid args `" + k + "` for command `" + request_.command + "`: " + detail);
  };
  // Tested before the lookup, since args is empty for bytes and the error would wrongly blame a
  // missing key.
  if (has_bytes()) {
    return wrap("command " + request_.command + " expected a value for key " + k +
                " but the IPC call used a bytes payload");
  }
  const json& a = args();
  auto it = a.find(k);
  if (it == a.end()) return wrap("command " + request_.command + " missing required key " + k);
  auto r = Decode<T>::from(*it);
  if (!r) return wrap(r.error().message);
  return r;
}

template <class T>
Result<std::optional<T>> Invoke::optional_arg(std::string_view key) const {
  if (has_bytes()) {
    auto r = arg<T>(key);  // gives the bytes-payload error
    return r.error();
  }
  const json& a = args();
  auto it = a.find(std::string(key));
  // Null counts as absent; a present value of the wrong type is still an error.
  if (it == a.end() || it->is_null()) return std::optional<T>();
  auto r = arg<T>(key);
  if (!r) return r.error();
  return std::optional<T>(std::move(r).value());
}

// The template bodies live in this source file, so a new argument type needs a line below as well
// as a Decode.
#define TARVEX_INSTANTIATE_ARG(T)                                         \
  template Result<T> Invoke::arg<T>(std::string_view) const;              \
  template Result<std::optional<T>> Invoke::optional_arg<T>(std::string_view) const;

TARVEX_INSTANTIATE_ARG(std::string)
TARVEX_INSTANTIATE_ARG(bool)
TARVEX_INSTANTIATE_ARG(double)
TARVEX_INSTANTIATE_ARG(json)
TARVEX_INSTANTIATE_ARG(std::int32_t)
TARVEX_INSTANTIATE_ARG(std::int64_t)
TARVEX_INSTANTIATE_ARG(std::uint32_t)
TARVEX_INSTANTIATE_ARG(std::uint64_t)
TARVEX_INSTANTIATE_ARG(std::vector<std::string>)
TARVEX_INSTANTIATE_ARG(std::vector<std::uint8_t>)
TARVEX_INSTANTIATE_ARG(std::vector<std::uint32_t>)
#undef TARVEX_INSTANTIATE_ARG

void Invoke::resolve(json value) {
  // The flag is set before the responder runs, so a nested resolve or reject from inside it does
  // nothing.
  if (*answered_) return;
  *answered_ = true;
  if (responder_) responder_(InvokeResponse::success(std::move(value)));
}

void Invoke::reject(std::string error) {
  if (*answered_) return;
  *answered_ = true;
  if (responder_) responder_(InvokeResponse::failure(std::move(error)));
}

}  // namespace tarvex::shell
