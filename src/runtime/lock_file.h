// The single-instance lock file: "<LockFolder>jov_vevazo_<agent name>.lock" holding the
// process id of the running agent, right-aligned in 10 characters and a line feed.
#pragma once

#include <string>

namespace jov {

// The folder of the lock files, ending in "/". Tests point it elsewhere.
extern std::string LockFolder;
// Set by CheckSingleInstance.
extern std::string LockPath;
extern bool LockCreated;
extern std::string OtherPidText;
// Why the check refused when no other instance runs (the lock path is a folder); else empty.
extern std::string LockError;

// The lock file of the configured agent name. A "/" in the name is written as "_", so
// that the name can never lead out of the lock folder.
std::string LockFilePath();
std::string LockFilePathFor(const std::string& agentName);

// True when this process may run: no other live instance of this program named in the
// lock file (a zombie or a process of another program does not count). On the way it
// writes the file with the own process id (printing what it did); a file it cannot write
// is reported and does not stop the agent. A folder in place of the file refuses the start
// with LockError set, as it would otherwise leave every instance unlocked.
bool CheckSingleInstance();

// Deletes the lock file when this process wrote it.
void RemoveLockFile();

}  // namespace jov
