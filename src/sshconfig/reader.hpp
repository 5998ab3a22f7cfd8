#pragma once
// Reads the user's OpenSSH client configuration ("config" and every file of
// "config.d", with their Includes) and resolves each concrete alias into
// the subset of options a saved host can hold. OpenSSH's own `ssh -G` is the
// judge: the first value obtained for a keyword wins, an Include inside a
// Host block applies only to that block, and ProxyJump and ProxyCommand
// share one slot. Match blocks never apply and unknown keywords are
// ignored. Nothing is written and nothing is logged.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace velmorane::sshconfig {

// A resolved alias.
struct Host {
  std::string Alias;         // as first written in a Host line
  std::string Source;        // the cleaned path of the file whose Host line first named it
  std::string HostName;      // the alias unless a HostName applies; tokens expanded
  std::string User;          // the default user unless a User applies
  int Port = 22;
  std::string IdentityFile;  // empty unless one applies and its tokens and variables are known
  std::string ProxyJump;     // as written; empty for none
  // A command OpenSSH would connect through instead of a jump host; a saved
  // host cannot hold it.
  std::string ProxyCommand;
  bool ForwardAgent = false;  // only for "yes"
};

// --- The steps, for the writer, the importer and the tests -----------------

// Include depth: the top files are read at depth 0, their includes one deeper.
inline constexpr int kMaxIncludeDepth = 16;
// Every attempt to read a file counts, repeats included.
inline constexpr int kMaxFiles = 256;
inline constexpr long kMaxFileBytes = 4 * 1024 * 1024;

// One element of the flattened configuration. Included files are spliced in
// between an IncludeBegin and an IncludeEnd, so that a resolver can give
// them the state of the section the Include stood in; a Reset starts each
// file of "config.d" at the top level.
struct Directive {
  enum class Kind { Option, Reset, IncludeBegin, IncludeEnd };
  Kind kind = Kind::Option;
  std::string key;                // lower case (options only)
  std::vector<std::string> args;  // at least one (options only)
  std::string source;             // the file it was read from; for IncludeBegin the included file
};

// What one read of an SSH folder found.
struct Reading {
  std::vector<Host> hosts;  // in the order their aliases first appear
  int files = 0;            // files read
  int unsupported = 0;      // aliases that did not resolve
  // What the hosts were resolved from, for the jump hosts ProxyJump names.
  std::vector<Directive> directives;
  std::string folder;
  std::string defaultUser;
};

// Reads "config" and "config.d" of `folder`; `defaultUser` is the local user
// name. A missing folder or file is no error. The first file-system failure
// or limit ends the read with an error and no hosts.
[[nodiscard]] base::Result<Reading> ReadDirectory(const std::string& folder, const std::string& defaultUser);

// One read's limits and the files it has seen.
struct ReaderState {
  explicit ReaderState(std::string sshFolder) : folder(std::move(sshFolder)) {}
  std::string folder;  // absolute, cleaned
  int opened = 0;
  std::set<std::string> read;     // canonical paths
  std::set<std::string> openNow;  // canonical paths on the include path
};

// One file with its includes.
[[nodiscard]] base::Result<std::vector<Directive>> readFile(const std::string& path, ReaderState& state, int depth);

// The path lexically cleaned ("." for none), without a trailing slash.
[[nodiscard]] std::string cleanPath(const std::string& path);
// The path made absolute (as given when that fails) and cleaned. The case
// is kept: the file system tells "Config" from "config".
[[nodiscard]] std::string canonicalPath(const std::string& path);
// A regular file, links followed.
[[nodiscard]] bool fileExists(const std::string& path);

// The lower-cased keyword and the arguments of one line; none for blank
// lines, comments, lines without arguments and lines with an open quote.
struct Line {
  std::string key;
  std::vector<std::string> args;
};
[[nodiscard]] std::optional<Line> parseLine(std::string_view line);
// Splits the arguments of a line with quotes, escapes and comments; none
// when a quote is left open.
[[nodiscard]] std::optional<std::vector<std::string>> splitFields(std::string_view text);

// The regular files an Include argument names, in byte order of their paths.
[[nodiscard]] base::Result<std::vector<std::string>> includeMatches(const std::string& pattern,
                                                                    const std::string& folder);
// "~" and "~/..." under the parent of the SSH folder; anything else unchanged.
[[nodiscard]] std::string expandHome(const std::string& path, const std::string& folder);

// The aliases Host lines name, each once (by lower-cased name), with the file
// that named it first.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> concreteAliases(const std::vector<Directive>& directives);

// What ssh's command line sets before the configuration is read, as its
// own ProxyJump does for a jump host ("-l user -p port"): these win over
// every configured value.
struct Overrides {
  std::optional<std::string> user;
  std::optional<int> port;
};

// The options that apply to `alias`; none when it cannot be a saved host (an
// invalid port, no host name or no user).
[[nodiscard]] std::optional<Host> resolveHost(const std::string& alias, const std::string& defaultUser,
                                              const std::string& folder, const std::vector<Directive>& directives,
                                              const Overrides& overrides = {});

// OpenSSH's Host matching: "*" and "?" wildcards, compared with the alias as
// typed (case counts); a matching "!pattern" refuses the whole line.
[[nodiscard]] bool hostPatternsMatch(const std::vector<std::string>& patterns, std::string_view alias);

// The values "%n" (alias), "%h" (host name), "%r" (user), "%p" (port) and
// "%%" stand for.
struct Tokens {
  std::string alias;
  std::string host;
  std::string user;
  int port = 22;
};
// Replaces each "${NAME}" with the variable's value, as OpenSSH does in key
// paths; none when a name is not a variable name, has no value or lacks
// its "}" (ssh refuses to connect then). A "$" alone stays.
[[nodiscard]] std::optional<std::string> expandEnvironment(std::string_view value);

// Expands the tokens in one pass; other "%" sequences stay as they are and
// set `unknown` when given.
[[nodiscard]] std::string expandTokens(std::string_view value, const Tokens& tokens, bool* unknown = nullptr);

}  // namespace velmorane::sshconfig
