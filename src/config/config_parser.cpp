#include "config/config_parser.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>

#include "config/parser/checkpoint_store_config_parser.hpp"
#include "config/parser/global_config_parser.hpp"
#include "config/parser/log_config_parser.hpp"
#include "config/parser/metrics_config_parser.hpp"
#include "config/parser/quvela_config_parser.hpp"
#include "config/parser/sync_jobs_config_parser.hpp"
#include "config/refuse.hpp"
#include "exceptions/exceptions.hpp"

namespace qls::config::config_parser {

namespace {

// Every job's account exists; the quvela section is required only when some
// job names no account (its message as when no account exists at all).
void check_job_accounts(const std::vector<SyncJobsConfig>& jobs,
                        const std::vector<QuvelaAccountConfig>& accounts, bool has_quvela) {
  for (const auto& job : jobs) {
    if (!job.account) {
      if (!has_quvela) refuse("Section 'quvela' is missing or invalid in the configuration file!");
      continue;
    }
    const bool known = std::any_of(accounts.begin(), accounts.end(),
                                   [&](const auto& a) { return a.name == *job.account; });
    if (!known)
      refuse(
          fmt::format("Field 'account' in sync job '{}' names no account of quvela_accounts: "
                      "'{}'.",
                      job.id, *job.account));
  }
}

}  // namespace

Config parse(const utils::yaml::Node& root) {
  auto log = log_config_parser::parse(root);
  auto global = global_config_parser::parse(root);
  // Without named accounts the quvela section is read (and required) as it
  // always was; with them it may be left out.
  const bool named_accounts = root.find(QUVELA_ACCOUNTS) != nullptr;
  auto quvela = named_accounts
                    ? quvela_config_parser::parse_optional(root, global.secret_source)
                    : std::optional(quvela_config_parser::parse(root, global.secret_source));
  auto accounts = quvela_config_parser::parse_accounts(root, global.secret_source);
  auto jobs = sync_jobs_config_parser::parse(root, global.secret_source);
  check_job_accounts(jobs, accounts, quvela.has_value());
  auto metrics = metrics_config_parser::parse(root);
  auto checkpoint_store = checkpoint_store_config_parser::parse(root, global.secret_source);
  return Config{std::move(log),     std::move(global),  std::move(quvela),
                std::move(jobs),    std::move(metrics), std::move(checkpoint_store),
                std::move(accounts)};
}

}  // namespace qls::config::config_parser
