#pragma once
// Writes the SSH hosts of one vault as a generated file in "config.d" of the
// user's SSH folder, for OpenSSH's client to reach by alias once the main
// "config" includes that folder. The main file is never edited; whether it
// includes the generated file is only reported.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace velmorane::sshconfig {

// One saved host as the writer receives it.
struct ExportHost {
  std::string ID;  // host record uuid
  std::string Label;
  std::string HostName;
  std::string User;
  int Port = 0;
  std::string IdentityFile;  // may be empty
  std::string JumpHostID;    // may be empty
  bool ForwardAgent = false;
};

// "ssh config: no SSH hosts to export"
extern const base::Error ErrNoHostsToExport;

// The file text and what went into it.
struct Rendered {
  std::string text;
  int hosts = 0;
  // Labels of hosts left out: a value OpenSSH would misread (a control
  // character would start a directive of its own, a host name that is no
  // plain name or address reaches a shell through a jump host, a key path
  // holding "${" is expanded, an empty user and a port out of range make it
  // refuse the whole file), or a jump host left out or missing, without
  // which ssh would go around it.
  std::vector<std::string> skipped;
};

// The generated file for the vault's hosts, in alias order.
[[nodiscard]] Rendered render(std::string_view vaultName, std::string_view vaultID, const std::vector<ExportHost>& hosts);

struct Written {
  std::string path;
  int hosts = 0;
  bool included = false;  // the main "config" reads the file for every alias
  std::vector<std::string> skipped;
};

// Writes the vault's file under "config.d" of `folder`: "velmorane-<slug of
// the vault name>.conf", or the same name with "-2", "-3", ... when that file
// belongs to another vault or is not ours.
[[nodiscard]] base::Result<Written> WriteDirectory(const std::string& folder, const std::string& vaultName,
                                                   const std::string& vaultID, const std::vector<ExportHost>& hosts);

// --- The steps, for the tests ------------------------------------------------

// Four blanks, the keyword, one blank and the quoted value, one line.
void writeOption(std::string& out, std::string_view keyword, std::string_view value);
// The value as it stands when OpenSSH reads it back unchanged, else in
// double quotes with backslashes and double quotes escaped.
[[nodiscard]] std::string quoteValue(std::string_view value);
// Text for a comment line: line breaks become blanks.
[[nodiscard]] std::string commentValue(std::string_view text);
// Lower-case letters a to z, digits, "." and "_", other runs as one "-",
// at most 64 bytes; `fallback` when nothing is left.
[[nodiscard]] std::string slug(std::string_view text, std::string_view fallback);
// Replaces `path` with `bytes` through a temporary file in its folder.
[[nodiscard]] base::Status atomicWrite(const std::string& path, std::string_view bytes, mode_t mode);
// True when the main file reads the generated one through Includes that
// apply to every alias: none of them inside a Host block that names only
// some hosts, or inside a Match block. Never fails: an unreadable main file
// does not include.
[[nodiscard]] bool mainConfigIncludes(const std::string& mainPath, const std::string& generatedPath,
                                      const std::string& folder);

}  // namespace velmorane::sshconfig
