/*
 * Turns the preview, import and export results into the JSON objects the bridge answers with.
 * nlohmann finds these functions by argument-dependent lookup, so each has to stay in the
 * namespace of the type it converts, and a preview's files are converted through the same lookup.
 */
#pragma once
// JSON forms of the OpenSSH configuration answers (bridge sources only).
// Lists are never null: an empty one is [].

#include "bridge/json.hpp"
#include "bridge/sshconfig/sshconfigapi.hpp"
#include "sshconfig/importer.hpp"

namespace velmorane::sshconfig {

inline void to_json(nlohmann::json& j, const SourcePreview& f) {
  // Each element is a pair starting with a string, which is what makes nlohmann build an object;
  // one element of another shape would turn the whole list into an array.
  j = {{"id", f.id},           {"name", f.name},       {"path", f.path},
       {"hosts", f.hosts},     {"aliases", f.aliases}, {"dependencies", f.dependencies}};
}

inline void to_json(nlohmann::json& j, const Preview& p) {
  j = {{"files", p.files}, {"sources", p.sources}, {"unsupported", p.unsupported}};
}

inline void to_json(nlohmann::json& j, const ImportCounts& c) {
  j = {{"imported", c.imported},
       {"skipped", c.skipped},
       {"unsupported", c.unsupported},
       {"sources", c.sources},
       {"authenticationSkipped", c.authenticationSkipped},
       {"unresolvedJumps", c.unresolvedJumps},
       {"dependenciesAdded", c.dependenciesAdded},
       {"refused", c.refused}};
}

}  // namespace velmorane::sshconfig

namespace velmorane::bridge {

inline void to_json(nlohmann::json& j, const SSHConfigExportResult& r) {
  j = {{"path", r.path},
       {"hosts", r.hosts},
       {"included", r.included},
       {"credentialsOmitted", r.credentialsOmitted},
       {"skipped", r.skipped}};
}

}  // namespace velmorane::bridge
