// LogBatch is header-only (src/sync/log_batch.hpp) so that the SIEM sender can
// use it without linking the sync engine.
#include "sync/log_batch.hpp"
