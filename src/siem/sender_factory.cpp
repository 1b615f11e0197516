/*
 * Turns a configured target into the sender of its protocol, and a whole job into a single sender.
 * The type held in the target's settings variant makes the choice: make_sender visits it, and
 * overload resolution among the sender_for functions does the rest, with no switch on a protocol
 * value. A job with several targets takes the same path once per target and wraps the results in a
 * fan-out sender. Bounds the context leaves open are filled in here.
 */
#include "siem/sender_factory.hpp"

#include <fmt/format.h>

#include "siem/fan_out_sender.hpp"
#include "siem/http/http_log_sender.hpp"
#include "siem/relp/relp_log_sender.hpp"
#include "siem/tcp/tcp_log_sender.hpp"

namespace qls::siem {
namespace {

// Each protocol's own defaults where the context leaves a bound open.
std::unique_ptr<LogBatchSender> sender_for(const config::TargetConfig& target,
                                           const config::RelpTargetSettings&,
                                           const SenderContext& context) {
  // The context's answer bound falls back to the write-stall default here, while the stream
  // overload below falls back to the close default.
  auto sender = std::make_unique<RelpLogSender>(
      target, context.hostname_provider,
      context.connection_timeout_seconds.value_or(DEFAULT_CONNECTION_TIMEOUT_SECONDS),
      context.answer_timeout_seconds.value_or(DEFAULT_WRITE_STALL_TIMEOUT_SECONDS));
  if (context.format_executor) sender->set_format_executor(context.format_executor);
  return sender;
}

std::unique_ptr<LogBatchSender> sender_for(const config::TargetConfig& target,
                                           const config::HttpTargetSettings&,
                                           const SenderContext& context) {
  auto sender = std::make_unique<HttpLogSender>(target, hostname_from(context.hostname_provider),
                                                context.statistics);
  if (context.format_executor) sender->set_format_executor(context.format_executor);
  return sender;
}

// Overload resolution prefers the two functions above on an equal match, so this template takes
// each remaining settings type. A type newly added to the variant lands here too, unless it gets
// an overload of its own.
template <class StreamSettings>
std::unique_ptr<LogBatchSender> sender_for(const config::TargetConfig& target,
                                           const StreamSettings&, const SenderContext& context) {
  // The context can change the connection bound and, through its answer bound, the close bound;
  // the write-stall bound stays at its default.
  auto sender = create_log_sender(
      target, {}, context.connection_timeout_seconds.value_or(DEFAULT_CONNECTION_TIMEOUT_SECONDS),
      context.hostname_provider, DEFAULT_WRITE_STALL_TIMEOUT_SECONDS,
      context.answer_timeout_seconds.value_or(DEFAULT_CLOSE_TIMEOUT_SECONDS));
  if (context.format_executor) sender->set_format_executor(context.format_executor);
  return sender;
}

}  // namespace

std::unique_ptr<LogBatchSender> make_sender(const config::TargetConfig& target,
                                            const SenderContext& context) {
  return std::visit([&](const auto& settings) { return sender_for(target, settings, context); },
                    target.settings);
}

std::unique_ptr<LogBatchSender> make_job_sender(const config::SyncJobsConfig& job,
                                                const SenderContext& context) {
  // A lone target gets its plain sender, with no fan-out layer around it.
  if (job.more_targets.empty()) return make_sender(job.target, context);
  std::vector<FanOutSender::Target> targets;
  for (const config::TargetConfig* target : job.all_targets())
    targets.push_back(
        {fmt::format("{}:{}", target->hostname, target->port), make_sender(*target, context)});
  return std::make_unique<FanOutSender>(std::move(targets), context.statistics);
}

}  // namespace qls::siem
