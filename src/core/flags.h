// The command-line flags of the tree's programs (club-sign, the simulators, the benchmarks):
// "--name value" pairs and bare switches, numbers parsed whole and range-checked.
//
//   core::Flags flags(argc, argv);
//   const std::string dir = flags.Text("--dir");
//   const auto port = flags.Number<uint16_t>("--port", 0);
//   const bool control = flags.Switch("--control");
//   if (!flags.Done()) return Usage(flags.Error());
//
// Each getter takes its flag out of the arguments; Done is false when one was malformed (a
// value missing, a number that does not parse or is out of range) or left untaken (unknown).
// A flag given twice takes its last value (Texts: all of them). Not thread-safe.
#pragma once

#include <charconv>
#include <concepts>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace core {

template <class T>
concept Arithmetic = std::integral<T> || std::floating_point<T>;

class Flags {
 public:
  Flags(int argc, char** argv) : args_(argv + (argc > 0 ? 1 : 0), argv + argc) {
    taken_.assign(args_.size(), false);
  }

  // The value of `name`, `fallback` when it is absent.
  std::string Text(std::string_view name, std::string fallback = {}) {
    std::vector<std::string> all = Texts(name);
    return all.empty() ? std::move(fallback) : std::move(all.back());
  }

  // Every value of a repeatable flag, in order.
  std::vector<std::string> Texts(std::string_view name) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < args_.size(); ++i) {
      if (taken_[i] || args_[i] != name) continue;
      taken_[i] = true;
      if (i + 1 >= args_.size()) {
        Fail(std::string(name) + " needs a value");
        break;
      }
      taken_[i + 1] = true;
      out.push_back(args_[++i]);
    }
    return out;
  }

  // The value of `name` as a number (whole for an integral T) within [min, max]; `fallback`
  // when it is absent.
  template <Arithmetic T>
  T Number(std::string_view name, T fallback, T min = std::numeric_limits<T>::lowest(),
           T max = std::numeric_limits<T>::max()) {
    const std::string text = Text(name);
    if (text.empty()) return fallback;
    return Parse<T>(name, text, min, max, fallback);
  }

  // The `index`-th argument (0: the first after the program's name), for programs that take
  // theirs by position; `fallback` when there are fewer.
  std::string ArgText(std::size_t index, std::string fallback = {}) {
    if (index >= args_.size()) return fallback;
    taken_[index] = true;
    return args_[index];
  }
  template <Arithmetic T>
  T ArgNumber(std::size_t index, T fallback, T min = std::numeric_limits<T>::lowest(),
              T max = std::numeric_limits<T>::max()) {
    if (index >= args_.size()) return fallback;
    taken_[index] = true;
    return Parse<T>("argument " + std::to_string(index + 1), args_[index], min, max, fallback);
  }

  // A number given inside a text (the "4" of "topic:4").
  template <Arithmetic T>
  T Parse(std::string_view name, std::string_view text, T min, T max, T fallback) {
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) {
      Fail(std::string(name) + ": " + std::string(text) + " is not a number from " + Show(min) +
           " to " + Show(max));
      return fallback;
    }
    return value;
  }

  // Whether the bare switch `name` was given.
  bool Switch(std::string_view name) {
    bool given = false;
    for (std::size_t i = 0; i < args_.size(); ++i) {
      if (!taken_[i] && args_[i] == name) given = taken_[i] = true;
    }
    return given;
  }

  // True when every argument was taken and none was malformed.
  bool Done() {
    for (std::size_t i = 0; i < args_.size() && error_.empty(); ++i) {
      if (!taken_[i]) Fail("unknown argument " + args_[i]);
    }
    return error_.empty();
  }
  const std::string& Error() const { return error_; }

  // The arguments no getter took (positional ones), in order; takes them.
  std::vector<std::string> Rest() {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < args_.size(); ++i) {
      if (!taken_[i]) {
        taken_[i] = true;
        out.push_back(args_[i]);
      }
    }
    return out;
  }

 private:
  template <Arithmetic T>
  static std::string Show(T v) {
    if constexpr (std::floating_point<T>) {
      char buf[32];
      const auto r = std::to_chars(buf, buf + sizeof buf, v);
      return std::string(buf, r.ptr);
    } else {
      return std::to_string(v);
    }
  }

  void Fail(std::string why) {
    if (error_.empty()) error_ = std::move(why);
  }

  std::vector<std::string> args_;
  std::vector<bool> taken_;
  std::string error_;
};

}  // namespace core
