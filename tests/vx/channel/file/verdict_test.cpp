/*
 * Checks that make_answer turns each verdict alternative into an answer with exactly one pair,
 * which carries the digest, the matching verdict case and the alternative's own fields.
 */
#include "vx/channel/file/verdict.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using namespace vx::channel::file;

TEST(file_verdict, each_alternative_becomes_one_answer_pair)
{
  Answer_Detect detect;
  detect.set_name("Test.Eicar");
  Answer_Clean clean;
  clean.add_fingerprint("f");
  struct case_t {
    verdict_t verdict;
    Answer_Pair::VerdictCase expected;
  };
  const case_t cases[] = {
      {clean, Answer_Pair::kClean}, {detect, Answer_Pair::kDetect}, {Answer_Unknown(), Answer_Pair::kUnknown}};
  for (const auto& c : cases) {
    const Answer answer = make_answer("digest", c.verdict);
    ASSERT_EQ(answer.pair_size(), 1);
    EXPECT_EQ(answer.pair(0).sha1(), "digest");
    EXPECT_EQ(answer.pair(0).verdict_case(), c.expected);
    EXPECT_TRUE(answer.IsInitialized());
  }
  EXPECT_EQ(make_answer("d", detect).pair(0).detect().name(), "Test.Eicar");
  EXPECT_EQ(make_answer("d", clean).pair(0).clean().fingerprint_size(), 1);
  // Pins the place of the unknown alternative in the variant, since code that switches on which()
  // depends on it.
  EXPECT_EQ(verdict_t(Answer_Unknown()).which(), 2);
}

}  // namespace
