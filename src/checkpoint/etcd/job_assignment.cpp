/*
 * Spreads jobs over members deterministically. It first collects the names and distinct jobs, then
 * fixes how much room each member has, and last walks the jobs in name order, using up that room.
 * Earlier jobs can therefore change where later ones land.
 */
#include "checkpoint/etcd/job_assignment.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "checkpoint/sha256.hpp"

namespace qls::checkpoint::etcd {

namespace {

// The first 64 bits of SHA-256 of the parts, NUL between them: stable across
// builds and machines, unlike std::hash.
std::uint64_t score(std::string_view a, std::string_view b = {}) {
  std::string text(a);
  // Keeps pairs such as ("ab", "c") and ("a", "bc") from hashing the same text.
  text += '\0';
  text += b;
  return std::stoull(sha256_hex(text).substr(0, 16), nullptr, 16);
}

}  // namespace

std::map<std::string, std::string> assign_jobs(const MemberJobs& members) {
  std::map<std::string, std::string> owner;
  // Also keeps the divisions by n below from dividing by zero.
  if (members.empty()) return owner;
  std::vector<std::string> names;
  std::set<std::string> jobs;
  for (const auto& [name, wanted] : members) {
    names.push_back(name);
    jobs.insert(wanted.begin(), wanted.end());
  }
  const std::size_t n = names.size();
  const std::size_t base = jobs.size() / n;
  const std::size_t larger = jobs.size() % n;

  // Who has room for one job more: the members ranked first by their own hash.
  std::vector<std::pair<std::uint64_t, std::size_t>> own(n);
  for (std::size_t i = 0; i < n; ++i) own[i] = {score(names[i]), i};
  std::sort(own.begin(), own.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  std::vector<std::size_t> room(n, base);
  // With 7 jobs and 3 members, base is 2 and larger is 1: the top-ranked member gets room 3, the
  // others 2.
  for (std::size_t r = 0; r < larger; ++r) ++room[own[r].second];

  std::vector<std::pair<std::uint64_t, std::size_t>> ranking;
  for (const auto& job : jobs) {
    ranking.clear();
    for (std::size_t i = 0; i < n; ++i)
      if (members.at(names[i]).contains(job)) ranking.emplace_back(score(names[i], job), i);
    std::sort(ranking.begin(), ranking.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    const auto with_room = std::find_if(ranking.begin(), ranking.end(), [&](const auto& candidate) {
      return room[candidate.second] > 0;
    });
    // front() is valid: each job came from some member's set, so ranking has an entry.
    const std::size_t chosen =
        with_room != ranking.end() ? with_room->second : ranking.front().second;
    // In the fallback the room is already 0, and the unsigned count would wrap.
    if (room[chosen] > 0) --room[chosen];
    owner.emplace(job, names[chosen]);
  }
  return owner;
}

}  // namespace qls::checkpoint::etcd
