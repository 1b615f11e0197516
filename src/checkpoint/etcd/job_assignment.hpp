// Which live instance of a fleet should hold each job: rendezvous hashing
// with bounded loads. Every instance computes the same answer from the same
// members and jobs, so the fleet agrees without talking. Pure: no I/O.
#pragma once

#include <map>
#include <set>
#include <string>

namespace qls::checkpoint::etcd {

// Members (instance ids) and the jobs each of them runs.
using MemberJobs = std::map<std::string, std::set<std::string>>;

// Each job (every job some member runs, taken in name order) goes to the
// member that ranks highest for it (a hash of the member's and the job's
// names) among the members that run it and have room left. With M jobs and
// N members, M mod N members (the first by a hash of their name alone) have
// room for ceil(M/N) jobs and the others for floor(M/N); so when every member
// runs every job, each ends with floor(M/N) or ceil(M/N) of them, and a
// member joining or leaving moves few jobs. A job whose members have no room
// left goes to the highest-ranked of them.
std::map<std::string, std::string> assign_jobs(const MemberJobs& members);

}  // namespace qls::checkpoint::etcd
