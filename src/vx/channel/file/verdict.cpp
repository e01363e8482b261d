/*
 * Builds the ANSWER for one file by visiting the verdict and copying whichever alternative it
 * holds into the matching field of the pair.
 */
#include "vx/channel/file/verdict.hpp"

namespace vx::channel::file {

namespace {

// Has one overload for each alternative of verdict_t, so the visitor covers every verdict.
struct fill_t : boost::static_visitor<void> {
  explicit fill_t(Answer_Pair& pair) : pair(pair) {}
  Answer_Pair& pair;
  void operator()(const Answer_Clean& clean) const { *pair.mutable_clean() = clean; }
  void operator()(const Answer_Detect& detect) const { *pair.mutable_detect() = detect; }
  void operator()(const Answer_Unknown& unknown) const { *pair.mutable_unknown() = unknown; }
};

}  // namespace

Answer make_answer(const std::string& sha1, const verdict_t& verdict)
{
  Answer answer;
  Answer_Pair& pair = *answer.add_pair();
  pair.set_sha1(sha1);
  boost::apply_visitor(fill_t(pair), verdict);
  return answer;
}

}  // namespace vx::channel::file
