#pragma once
// Outside programs the user installed (git, the password manager's CLI),
// run without a shell: an argument vector, a session of their own with no
// controlling terminal, standard error discarded (or merged into the
// captured output), and bound to a context
// that kills the whole process group when it ends.

#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace velmorane::childprocess {

// "program not found": no executable of that name on the PATH.
extern const base::Error ErrNotFound;
// "program could not start", and "program stopped": killed by a signal or
// by the context.
extern const base::Error ErrNotStarted;
extern const base::Error ErrStopped;

struct Options {
  std::string dir;                   // working folder; empty = this process's
  std::vector<std::string> env;      // "NAME=value" entries added to (or replacing) ours
  std::optional<std::string> input;  // standard input; none = /dev/null
  bool captureOutput = false;        // else standard output goes to /dev/null
  bool mergeErrors = false;          // standard error joins the captured output, in order
  // Inherited variables left out: exact names, or prefixes ending in "*".
  std::vector<std::string> dropEnv;
};

struct Outcome {
  int exitCode = 0;
  std::string output;  // standard output when captured
};

// Runs `program` (looked up on the PATH unless it holds a "/") with `args`
// and waits for it. A non-zero exit status is an Outcome, not an error.
[[nodiscard]] base::Result<Outcome> Run(const base::Context& ctx, const std::string& program,
                                        const std::vector<std::string>& args, const Options& options);

}  // namespace velmorane::childprocess
