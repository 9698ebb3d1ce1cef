#pragma once
// The temporary files a process has open, kept where a signal handler can reach them: an
// interrupt, a termination, a hang-up or a file-size limit then removes them before the process
// ends as the signal would have ended it. While a process has temporaries it also notes them in
// a small state file, "kex-temps.<pid>" in $XDG_RUNTIME_DIR (else the temporary directory), so
// that a later start removes what a process killed outright (SIGKILL, a crash) left behind, once
// that process is gone.
#include <string>

#include "platform/kexplat.h"

namespace kexplat {

// Records a temporary file that exists now (the name is made absolute here). Returns a ticket for
// ForgetTemporary, or -1 when the name cannot be recorded (too long, too many at once).
KEXPLAT_API int RecordTemporary(const std::string& path);
// The file is gone or has become a real one (renamed over its target); -1 does nothing.
KEXPLAT_API void ForgetTemporary(int ticket);

// Held while a temporary is made and recorded: the signals wait in this thread, and a handler
// running in another thread waits for the record, so no temporary is ever made unrecorded.
class KEXPLAT_API TemporaryCreation {
public:
    TemporaryCreation();
    ~TemporaryCreation();
    TemporaryCreation(const TemporaryCreation&) = delete;
    TemporaryCreation& operator=(const TemporaryCreation&) = delete;

private:
    unsigned long long saved_[16]; // the thread's signal mask before (a sigset_t)
};

// Installs the handler for SIGINT, SIGTERM, SIGHUP and SIGXFSZ, where each still has its default
// action (a signal the program ignores or handles itself is left as it is). The handler only
// unlinks the recorded names and then raises the signal again with the default action.
KEXPLAT_API void RemoveTemporariesOnSignals();

// Removes the temporaries that processes of this user recorded and did not forget, where the
// process is gone and the file is still the one it recorded (same device and inode). Returns how
// many files were removed.
KEXPLAT_API int RemoveLeftoverTemporaries();

// The directory of the state files ("" when there is none).
KEXPLAT_API std::string TemporaryStateDirectory();

} // namespace kexplat
