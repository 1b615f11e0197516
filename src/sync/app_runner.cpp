#include "sync/app_runner.hpp"

namespace qls::sync {

boost::asio::awaitable<void> run_app(const config::Config& /*config*/, SyncMode /*sync_mode*/,
                                     std::size_t /*queue_max_size*/,
                                     const std::filesystem::path& /*checkpoints_dir_path*/) {
  co_return;
}

}  // namespace qls::sync
