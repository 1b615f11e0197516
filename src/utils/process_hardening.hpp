// What the process does to itself before it reads anything: a hang-up
// signal cannot end it before its own handling is in place, and its memory
// (secrets included) never goes into a core file nor to another process of
// the same user.
#pragma once

namespace qls::utils {

// Ignores SIGHUP. Called first in main, and again whenever the program's own
// handler is removed, so that a reload request never ends the process.
void ignore_hangup_signal() noexcept;

// Makes the process non-dumpable (no core file; /proc/PID/mem, environ and
// ptrace refused to other processes of the same user) and sets the soft core
// size limit to 0, for systems that dump non-dumpable processes for root.
void forbid_core_dumps() noexcept;

// Undoes forbid_core_dumps (dumpable again, the soft core limit it found),
// for an operator who debugs the program. No-op when it was never called.
void allow_core_dumps() noexcept;

}  // namespace qls::utils
