// Shared pieces of the sync engine's tests: a temporary directory, a log
// capture, a way to run a coroutine to
// its end on a fresh event loop, gates, and fakes at the pipeline's seams.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/model/config.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "sync/pipeline_interfaces.hpp"
#include "utils/cancellation.hpp"
#include "utils/json_value.hpp"

namespace qls::sync::testing_support {

namespace asio = boost::asio;

inline constexpr auto ACTIVITY = config::QuvelaEndpointTypeConfig::ACTIVITY;
inline constexpr auto AUDIT = config::QuvelaEndpointTypeConfig::AUDIT;
inline constexpr auto AUTHENTICATION = config::QuvelaEndpointTypeConfig::AUTHENTICATION;
inline constexpr auto PHONE = config::QuvelaEndpointTypeConfig::PHONE;

using test_support::LogCapture;
using test_support::TempDir;

// Runs `task` on `io` with a cancellation slot the test can emit on.
class TaskRunner {
 public:
  explicit TaskRunner(asio::io_context& io) : io_(io) {}

  template <typename Awaitable>
  void start(Awaitable task) {
    // A task's result, if it has one, is not kept.
    asio::co_spawn(
        io_, std::move(task),
        asio::bind_cancellation_slot(signal_.slot(), [this](std::exception_ptr error, auto&&...) {
          done_ = true;
          error_ = std::move(error);
        }));
  }
  void cancel() { signal_.emit(asio::cancellation_type::terminal); }
  bool done() const noexcept { return done_; }
  const std::exception_ptr& error() const noexcept { return error_; }

 private:
  asio::io_context& io_;
  asio::cancellation_signal signal_;
  bool done_ = false;
  std::exception_ptr error_;
};

// Runs `task` to its end on a fresh loop; its error, or null.
template <typename Awaitable>
std::exception_ptr run_to_end(Awaitable task) {
  asio::io_context io;
  TaskRunner runner(io);
  runner.start(std::move(task));
  io.run();
  return runner.error();
}

// The message of an exception_ptr's error ("" when null).
inline std::string what_of(const std::exception_ptr& error) {
  if (!error) return "";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "<unknown>";
  }
}

inline bool is_operation_aborted(const std::exception_ptr& error) {
  return utils::is_cancellation(error);
}

// A one-shot door a coroutine waits at until the test opens it.
class Gate {
 public:
  explicit Gate(asio::any_io_executor executor) : channel_(executor, 1) {}
  asio::awaitable<void> wait() { co_await channel_.async_receive(asio::use_awaitable); }
  void open() { channel_.try_send(boost::system::error_code{}); }

 private:
  asio::experimental::channel<void(boost::system::error_code)> channel_;
};

inline config::SyncJobsConfig make_job(
    std::string id,
    std::vector<config::QuvelaEndpointsConfig> endpoints =
        {{config::QuvelaEndpointTypeConfig::AUDIT, std::nullopt}},
    std::optional<utils::NaiveDateTime> from_datetime = std::nullopt,
    bool checkpoint_enabled = true, std::int64_t port = 1514) {
  return config::SyncJobsConfig{
      .id = std::move(id),
      .quvela_endpoints = std::move(endpoints),
      .target =
          config::TargetConfig{
              .hostname = "127.0.0.1", .port = port, .settings = config::TcpTargetSettings{}},
      .interval = 60,
      .per_page = 100,
      .from_datetime = from_datetime,
      .checkpoint_enabled = checkpoint_enabled,
  };
}

// A batch of `count` records {"n": first..} for `job_id`.
inline LogBatch make_batch(
    const std::string& job_id, int first, int count,
    std::optional<std::string> cursor = std::nullopt,
    config::QuvelaEndpointTypeConfig type = config::QuvelaEndpointTypeConfig::AUDIT) {
  LogBatch::Records records;
  for (int i = 0; i < count; ++i)
    records.push_back(utils::json::parse("{\"n\":" + std::to_string(first + i) + "}"));
  return LogBatch::from_records(job_id, type, std::move(records), std::move(cursor));
}

// Yields the batches of its script for every cycle; per cycle it may throw
// after a given number of batches, or wait at a gate before a given batch.
class ScriptedProducer final : public LogBatchProducer {
 public:
  struct Cycle {
    std::vector<LogBatch> batches;
    std::exception_ptr error;  // thrown once the batches are out
  };

  explicit ScriptedProducer(std::vector<Cycle> cycles) : cycles_(std::move(cycles)) {}

  std::unique_ptr<LogBatchStream> iter_log_batches(const config::SyncJobsConfig&) override {
    const Cycle& cycle = cycles_.at(std::min(cycle_count_, cycles_.size() - 1));
    ++cycle_count_;
    return std::make_unique<Stream>(*this, cycle);
  }

  std::size_t cycle_count() const noexcept { return cycle_count_; }
  std::size_t yielded() const noexcept { return yielded_; }
  bool saw_cancellation() const noexcept { return saw_cancellation_; }
  // When set, next() waits here before yielding the batch at this index.
  std::optional<std::size_t> wait_before;
  Gate* gate = nullptr;

 private:
  class Stream final : public LogBatchStream {
   public:
    Stream(ScriptedProducer& owner, const Cycle& cycle) : owner_(owner), cycle_(cycle) {}
    asio::awaitable<std::optional<LogBatch>> next() override {
      if (owner_.gate && owner_.wait_before == index_) {
        try {
          co_await owner_.gate->wait();
        } catch (...) {
          owner_.saw_cancellation_ = true;
          throw;
        }
      }
      if (index_ < cycle_.batches.size()) {
        ++owner_.yielded_;
        co_return cycle_.batches[index_++];
      }
      if (cycle_.error) std::rethrow_exception(cycle_.error);
      co_return std::nullopt;
    }

   private:
    ScriptedProducer& owner_;
    const Cycle& cycle_;
    std::size_t index_ = 0;
  };

  std::vector<Cycle> cycles_;
  std::size_t cycle_count_ = 0;
  std::size_t yielded_ = 0;
  bool saw_cancellation_ = false;
};

// Records the first record's "n" of every batch it is given; may fail on the
// n-th call, or wait at a gate on the n-th call. `events` tells the order of
// "prepare N", "take N" (a consume starts) and "done N" (it succeeded).
class RecordingConsumer final : public LogBatchConsumer {
 public:
  static std::int64_t first_n(const LogBatch& batch) {
    return batch.records().front().find("n")->as_int64().value();
  }
  asio::awaitable<void> prepare_log_batch(const LogBatch& batch) override {
    events.push_back("prepare " + std::to_string(first_n(batch)));
    co_return;
  }
  asio::awaitable<void> consume_log_batch(const LogBatch& batch) override {
    const std::size_t call = calls_++;
    events.push_back("take " + std::to_string(first_n(batch)));
    if (gate && wait_on_call == call) {
      try {
        co_await gate->wait();
      } catch (...) {
        saw_cancellation_ = true;
        throw;
      }
    }
    if (fail_on_call == call && failure) std::rethrow_exception(failure);
    consumed.push_back(first_n(batch));
    events.push_back("done " + std::to_string(first_n(batch)));
  }

  std::vector<std::int64_t> consumed;
  std::vector<std::string> events;
  std::optional<std::size_t> fail_on_call;
  std::exception_ptr failure;
  std::optional<std::size_t> wait_on_call;
  Gate* gate = nullptr;
  bool saw_cancellation() const noexcept { return saw_cancellation_; }
  std::size_t calls() const noexcept { return calls_; }

 private:
  std::size_t calls_ = 0;
  bool saw_cancellation_ = false;
};

}  // namespace qls::sync::testing_support
