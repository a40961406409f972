// Ends the service daemons (the driver's quillmere-fsd and any other service
// a test started) whose lock files lie below a test process's scratch
// directory, so that no daemon outlives the test program that made it.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

// Ends every daemon that holds a "services/<name>.lock" below root and runs
// with an environment naming root: SIGTERM, then SIGKILL when it has not
// ended within the grace period. Returns the pids it had to end.
std::vector<int> EndRuntimeDaemons(const std::string& root);

}  // namespace testsupport
