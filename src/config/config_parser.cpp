#include "config/config_parser.hpp"

#include "config/parser/checkpoint_store_config_parser.hpp"
#include "config/parser/global_config_parser.hpp"
#include "config/parser/log_config_parser.hpp"
#include "config/parser/metrics_config_parser.hpp"
#include "config/parser/quvela_config_parser.hpp"
#include "config/parser/sync_jobs_config_parser.hpp"

namespace qls::config::config_parser {

Config parse(const utils::yaml::Node& root) {
  auto log = log_config_parser::parse(root);
  auto global = global_config_parser::parse(root);
  auto quvela = quvela_config_parser::parse(root, global.secret_source);
  auto jobs = sync_jobs_config_parser::parse(root, global.secret_source);
  auto metrics = metrics_config_parser::parse(root);
  auto checkpoint_store = checkpoint_store_config_parser::parse(root, global.secret_source);
  return Config{std::move(log),  std::move(global),  std::move(quvela),
                std::move(jobs), std::move(metrics), std::move(checkpoint_store)};
}

}  // namespace qls::config::config_parser
