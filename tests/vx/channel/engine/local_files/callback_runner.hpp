#pragma once

// Drives a callbacks object the way an engine session does: each callback is
// written in protobuf text form and goes through the session's dispatch; the
// answer must come before the operation returns and is given back as text.
// In a callback's text "@" stands for the test tree's root and "$X" for a
// value saved from an earlier answer.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "remote_engine/callback_dispatch.hpp"
#include "remote_engine/callbacks.hpp"

namespace vx::channel::engine::test {

constexpr std::uint32_t refused = 0xFFFFFFFF;
inline const std::string refused_text = "return_value: 4294967295";

class callback_runner_t {
public:
  callback_runner_t(remote_engine::callbacks_t& callbacks, std::string root)
      : callbacks_(callbacks), root_(std::move(root)) {}

  std::string expand(const std::string& text) const {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '@') {
        out += root_;
      } else if (text[i] == '$' && i + 1 < text.size() && vars.count(text[i + 1])) {
        out += vars.at(text[++i]);
      } else {
        out += text[i];
      }
    }
    return out;
  }

  // The answer to one callback, in text form.
  zt::CallbackResult answer(const std::string& text) {
    zt::Callback callback;
    const std::string expanded = expand(text);
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(expanded, &callback)) << expanded;
    std::optional<zt::CallbackResult> result;
    remote_engine::dispatch_callback(callbacks_, callback, [&](zt::CallbackResult r) {
      EXPECT_FALSE(result) << "answered twice: " << expanded;
      result = std::move(r);
    });
    EXPECT_TRUE(result) << "not answered before returning: " << expanded;
    return result ? *result : zt::CallbackResult();
  }
  std::string run(const std::string& text) { return answer(text).ShortDebugString(); }
  std::uint32_t value(const std::string& text) { return answer(text).return_value(); }

  std::map<char, std::string> vars;

private:
  remote_engine::callbacks_t& callbacks_;
  std::string root_;
};

}  // namespace vx::channel::engine::test
