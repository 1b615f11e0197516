// New configurations handed to a running continuous run: whoever reloads the
// configuration publishes, the application runner takes them and replaces
// its jobs at their next safe point. Used on the event loop's thread only.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "config/model/config.hpp"

namespace qls::sync {

class ConfigurationUpdates {
 public:
  // Keeps `config` as the next one to apply (replacing one not yet taken)
  // and tells the listener.
  void publish(std::shared_ptr<const config::Config> config) {
    pending_ = std::move(config);
    if (listener_) listener_();
  }

  // The configuration published since the last take, or null.
  std::shared_ptr<const config::Config> take() noexcept { return std::exchange(pending_, nullptr); }

  // Called after each publish (the runner's wake-up); empty: nobody listens.
  void set_listener(std::function<void()> listener) { listener_ = std::move(listener); }

 private:
  std::shared_ptr<const config::Config> pending_;
  std::function<void()> listener_;
};

}  // namespace qls::sync
