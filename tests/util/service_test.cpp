/*
 * Tests the two passes over a list of services: reload_all, which runs from first to last, and
 * stop_all, which destroys from last to first. The services write to a journal shared within a
 * test, and comparing the whole journal checks both which calls happened and their order. Elements
 * emptied by stop_all stay in the list as null pointers, so the tests also run both passes over
 * such lists.
 */
#include "util/service.hpp"

#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Records its reloads and its destruction in a shared journal; optionally
// throws from reload() after recording it.
class journal_service_t : public vx::util::service_t {
public:
  journal_service_t(std::vector<std::string>& journal, std::string name, bool throws = false)
      : journal_(journal), name_(std::move(name)), throws_(throws)
  {
  }
  ~journal_service_t() override { journal_.push_back("~" + name_); }

  void reload() override
  {
    journal_.push_back("reload " + name_);
    if (throws_) throw std::runtime_error(name_ + " cannot apply");
  }

private:
  // Held by reference and written to by the destructor, so the journal must outlive the services.
  // The tests declare it before the list, which is then destroyed first.
  std::vector<std::string>& journal_;
  std::string name_;
  bool throws_;
};

// Keeps the base reload().
class idle_service_t : public vx::util::service_t {};

// Makes services named "1" to "3". `throwing` is a zero-based index, so 1 makes service "2" throw;
// the default -1 matches none.
vx::util::service_list_t make_list(std::vector<std::string>& journal, int throwing = -1)
{
  vx::util::service_list_t services;
  for (int i = 0; i < 3; ++i)
    services.push_back(std::make_unique<journal_service_t>(journal, std::to_string(i + 1), i == throwing));
  return services;
}

TEST(service, reload_all_runs_first_to_last)
{
  std::vector<std::string> journal;
  auto services = make_list(journal);
  vx::util::reload_all(services);
  // A second pass gives the same three entries again, so reloading does not use up the list.
  vx::util::reload_all(services);
  EXPECT_EQ(journal, (std::vector<std::string>{"reload 1", "reload 2", "reload 3", "reload 1", "reload 2",
                                               "reload 3"}));
}

TEST(service, throwing_reload_ends_the_pass_and_reaches_the_caller)
{
  struct case_t {
    int throwing;
    std::vector<std::string> reloaded;
  };
  const case_t cases[] = {
      {0, {"reload 1"}},
      {1, {"reload 1", "reload 2"}},
      {2, {"reload 1", "reload 2", "reload 3"}},
  };
  for (const case_t& c : cases) {
    std::vector<std::string> journal;
    auto services = make_list(journal, c.throwing);
    try {
      vx::util::reload_all(services);
      // Reached only if reload_all swallowed the exception; without it such a row could pass
      // unnoticed.
      ADD_FAILURE() << "no exception for service " << c.throwing + 1;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), std::to_string(c.throwing + 1) + " cannot apply");
    }
    // Nothing is undone and nothing is destroyed by the failed pass.
    EXPECT_EQ(journal, c.reloaded) << "throwing " << c.throwing + 1;
    EXPECT_EQ(services.size(), 3u);
    for (const auto& service : services) EXPECT_NE(service, nullptr);
    journal.clear();
    // The destructors append their "~" entries here, while the row's journal still exists.
    services.clear();
  }
}

TEST(service, stop_all_destroys_last_to_first_and_keeps_empty_elements)
{
  std::vector<std::string> journal;
  auto services = make_list(journal);
  vx::util::stop_all(services);
  EXPECT_EQ(journal, (std::vector<std::string>{"~3", "~2", "~1"}));
  ASSERT_EQ(services.size(), 3u);
  for (const auto& service : services) EXPECT_EQ(service, nullptr);

  // The three elements are null by now, so a second stop must add nothing to the journal.
  vx::util::stop_all(services);
  EXPECT_EQ(journal.size(), 3u);
}

TEST(service, stop_all_passes_over_empty_elements)
{
  std::vector<std::string> journal;
  auto services = make_list(journal);
  // Destroys service "2" at once and leaves a null pointer in the middle, which stop_all must step
  // over to reach "1".
  std::next(services.begin())->reset();
  ASSERT_EQ(journal, (std::vector<std::string>{"~2"}));
  vx::util::stop_all(services);
  EXPECT_EQ(journal, (std::vector<std::string>{"~2", "~3", "~1"}));
}

TEST(service, reload_all_after_stop_all_calls_nothing)
{
  std::vector<std::string> journal;
  auto services = make_list(journal);
  vx::util::stop_all(services);
  journal.clear();
  // The list still has three elements, but all are null, so the pass must skip them without
  // calling through them.
  vx::util::reload_all(services);
  EXPECT_TRUE(journal.empty());
}

TEST(service, base_reload_does_nothing)
{
  std::vector<std::string> journal;
  vx::util::service_list_t services;
  services.push_back(std::make_unique<journal_service_t>(journal, "1"));
  // Stands between two recording services to show that the pass goes on beyond a service that
  // keeps the base reload().
  services.push_back(std::make_unique<idle_service_t>());
  services.push_back(std::make_unique<journal_service_t>(journal, "3"));
  vx::util::reload_all(services);
  EXPECT_EQ(journal, (std::vector<std::string>{"reload 1", "reload 3"}));
  vx::util::stop_all(services);
  EXPECT_EQ(journal, (std::vector<std::string>{"reload 1", "reload 3", "~3", "~1"}));
}

}  // namespace
