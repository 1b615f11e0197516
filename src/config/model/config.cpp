/*
 * Finds the account a job reads and returns a reference into the Config itself, so the result is
 * valid only while that Config lives.
 */
#include "config/model/config.hpp"

#include <stdexcept>

namespace qls::config {

const QuvelaConfig& Config::account_of(const SyncJobsConfig& job) const {
  if (!job.account) {
    if (!quvela) throw std::out_of_range("the configuration has no quvela section");
    return *quvela;
  }
  for (const auto& account : quvela_accounts)
    if (account.name == *job.account) return account.quvela;
  throw std::out_of_range("the configuration has no account of that name");
}

}  // namespace qls::config
