// The path of the space or value under check ("$", "$.obs", "$[0].x"), kept as a chain of
// stack frames while a check descends and turned into text only when a problem is reported,
// so a passing check of a nested value allocates nothing. A frame must not outlive its parent.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tovrel {

class LabelPath {
 public:
  explicit LabelPath(std::string_view root) noexcept : text_(root) {}

  // "{parent}.{key}"; the key must outlive the returned frame.
  LabelPath key(std::string_view key) const noexcept { return LabelPath(this, key, 0, Step::key); }
  // "{parent}[{index}]"
  LabelPath index(std::size_t index) const noexcept {
    return LabelPath(this, {}, index, Step::index);
  }

  std::string render() const {
    std::string out;
    append_to(out);
    return out;
  }

 private:
  enum class Step : unsigned char { root, key, index };

  LabelPath(const LabelPath* parent, std::string_view text, std::size_t index, Step step) noexcept
      : parent_(parent), text_(text), index_(index), step_(step) {}

  void append_to(std::string& out) const {
    if (parent_ != nullptr) parent_->append_to(out);
    switch (step_) {
      case Step::root: out.append(text_); break;
      case Step::key:
        out.push_back('.');
        out.append(text_);
        break;
      case Step::index:
        out.push_back('[');
        out.append(std::to_string(index_));
        out.push_back(']');
        break;
    }
  }

  const LabelPath* parent_ = nullptr;
  std::string_view text_;
  std::size_t index_ = 0;
  Step step_ = Step::root;
};

}  // namespace tovrel
