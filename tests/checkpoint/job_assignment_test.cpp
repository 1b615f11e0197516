// The fleet's assignment of jobs to members: balanced, the same answer for
// the same input, and few moves when a member comes or goes.
#include "checkpoint/etcd/job_assignment.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qls::checkpoint::etcd {
namespace {

std::set<std::string> jobs(int count) {
  std::set<std::string> out;
  for (int i = 0; i < count; ++i) out.insert(fmt::format("job-{:02}", i));
  return out;
}

MemberJobs members(int count, const std::set<std::string>& wanted) {
  MemberJobs out;
  for (int i = 0; i < count; ++i) out[fmt::format("host-{}-{}", i, 4000 + 17 * i)] = wanted;
  return out;
}

std::map<std::string, int> loads(const std::map<std::string, std::string>& owner) {
  std::map<std::string, int> out;
  for (const auto& [job, member] : owner) ++out[member];
  return out;
}

TEST(JobAssignment, EveryMemberGetsTheFloorOrTheCeilingOfItsShare) {
  for (int n = 1; n <= 7; ++n)
    for (int m : {0, 1, 5, 12, 13, 40}) {
      const auto owner = assign_jobs(members(n, jobs(m)));
      ASSERT_EQ(owner.size(), static_cast<std::size_t>(m));
      int total = 0;
      for (const auto& [member, load] : loads(owner)) {
        EXPECT_GE(load, m / n) << n << " members, " << m << " jobs";
        EXPECT_LE(load, (m + n - 1) / n) << n << " members, " << m << " jobs";
        total += load;
      }
      EXPECT_EQ(total, m);
    }
  EXPECT_TRUE(assign_jobs({}).empty());
}

TEST(JobAssignment, AMemberLeavingOrJoiningMovesFewJobs) {
  const auto all = jobs(12);
  const auto three = assign_jobs(members(3, all));
  EXPECT_EQ(three, assign_jobs(members(3, all)));  // the same everywhere
  MemberJobs two = members(3, all);
  const std::string gone = two.begin()->first;
  two.erase(gone);
  const auto after = assign_jobs(two);
  int moved = 0;
  for (const auto& [job, member] : three)
    if (member != gone && after.at(job) != member) ++moved;
  // The leaver's four jobs move; of the others only as many as the new
  // balance of 6/6 needs.
  EXPECT_LE(moved, 2);
}

TEST(JobAssignment, AJobGoesOnlyToMembersThatRunIt) {
  MemberJobs fleet = members(3, jobs(6));
  fleet.begin()->second = {"job-00"};  // an instance whose configuration lags behind
  const auto owner = assign_jobs(fleet);
  for (const auto& [job, member] : owner)
    if (job != "job-00") EXPECT_NE(member, fleet.begin()->first) << job;
  EXPECT_EQ(owner.size(), 6u);
}

}  // namespace
}  // namespace qls::checkpoint::etcd
