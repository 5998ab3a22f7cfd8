/*
 * Builds the QA state in a fixed order, because each stage needs the one before: the master must
 * be unlocked before vaults and records are used, the vault's ID leads to the project, and the
 * project's UUID to the chat. Vault, project and chat are searched by name, the two files by path,
 * and only what is absent is created. The first error ends the run and leaves what was already
 * made in place.
 */
#include "bridge/qa/qafixture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "bridge/common/launchmode.hpp"
#include "bridge/common/vaultaccess.hpp"
#include "bridge/services.hpp"
#include "vault/store.hpp"

namespace velmorane::bridge {

namespace {

namespace fs = std::filesystem;

// The vault, project and chat names are also the search keys, compared exactly. After a change to
// one of them, the next start no longer finds the old item and creates another beside it.
constexpr std::string_view kQAVaultName = "QA-Projektlabor";
constexpr std::string_view kQAProjectName = "Velmorane Designlabor";
constexpr std::string_view kQAChatTitle = "Prompt-Navigation · langer QA-Chat";
constexpr std::string_view kProjectRecordType = "agent-project";

// Existing files are kept, so a change to this text or to kPreview reaches only folders that lack
// the file. The tests also fix the sizes, 102 and 195 bytes.
constexpr std::string_view kReadme =
    "# Velmorane Designlabor\n"
    "\n"
    "Dieses lokale Projekt gehört nur zur isolierten QA-Instanz, Start mit --qa.\n";

constexpr std::string_view kPreview =
    "<!doctype html>\n"
    "<html lang=\"de\">\n"
    "<head><meta charset=\"utf-8\"><title>QA Vorschau</title></head>\n"
    "<body>\n"
    "<h1>Velmorane QA-Projekt</h1>\n"
    "<p>Damit lassen sich lokale Links prüfen.</p>\n"
    "</body>\n"
    "</html>\n";

base::Error sysError(int err) { return base::Error(std::strerror(err)); }

// Creates the file only when it is missing: a fixture file the tester has
// edited stays as it is.
base::Status writeQAFixtureFile(const fs::path& path, std::string_view bytes) {
  std::string name = path.filename().string();
  // O_EXCL makes the check and the creation one step, so an existing file shows up as EEXIST and
  // counts as success. Mode 0600 leaves it to the owner alone.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return base::Ok();
    return base::Fail(base::Wrap(fmt::format("create QA fixture {}: ", name), sysError(errno)));
  }
  std::size_t done = 0;
  base::Status result = base::Ok();
  // One write may take fewer bytes than offered, so the loop goes on from done: if 60 of 102 bytes
  // are taken, the next round offers 42. An interrupted call is simply repeated.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = base::Fail(base::Wrap(fmt::format("write QA fixture {}: ", name), sysError(errno)));
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // The file is closed after a failed write too. A close error is reported only when the writes
  // went well, so the first error is the one the caller sees.
  if (::close(fd) != 0 && result) {
    result = base::Fail(base::Wrap(fmt::format("write QA fixture {}: ", name), sysError(errno)));
  }
  return result;
}

// Data that is not JSON, or has no text under "name", gives "". That matches no project name, so
// one broken record does not stop the search.
std::string projectName(const vault::Record& r) {
  try {
    auto j = nlohmann::json::parse(r.Data.begin(), r.Data.end());
    if (auto it = j.find("name"); it != j.end() && it->is_string()) return it->get<std::string>();
  } catch (const nlohmann::json::exception&) {
  }
  return "";
}

}  // namespace

base::Status QAFixture::seedQAFixture() {
  // Without QA mode, with the live account, or without a data folder this is a success that
  // touches neither the account nor the store.
  if (!mode_.qaMode || mode_.qaLiveAccount || mode_.qaDataDir.empty()) return base::Ok();

  auto accounts = vaults_.accountStore();
  if (!accounts) return base::Fail("bridge: account storage is unavailable");
  if (auto profile = accounts->Load(); profile) {
    // A QA profile left signed in without a usable master would ask for a
    // migration on every start.
    if (profile->connected() && !profile->masterReady) {
      // Saving an empty profile signs the QA account out. A profile that is signed in with its
      // master ready is kept.
      if (auto st = accounts->Save(AccountProfile{}); !st) {
        return base::Fail(base::Wrap("reset incomplete QA account: ", st.error()));
      }
    }
  } else if (!base::Is(profile.error(), ErrAccountNotConfigured)) {
    // A missing account is the usual case in a new folder and passes; other load errors stop here,
    // before the vault store is opened.
    return base::Fail(base::Wrap("load QA account: ", profile.error()));
  }

  auto opened = vaults_.vaultStore();
  if (!opened) return base::Fail(opened.error());
  vault::Store& store = **opened;
  auto hasMaster = store.HasMaster();
  if (!hasMaster) return base::Fail(hasMaster.error());
  // The view owns nothing: it points into the secret held by services_, which must stay unchanged
  // until the master is set or unlocked.
  vault::ByteView secret(reinterpret_cast<const std::uint8_t*>(services_.qaMasterSecret.data()),
                         services_.qaMasterSecret.size());
  // A new store takes the secret as its master, a locked one is opened with it, and one already
  // unlocked is left as it is. A secret that does not fit ends the seeding here, before vaults are
  // looked up.
  if (!*hasMaster) {
    if (auto st = store.SetMaster(secret); !st)
      return base::Fail(base::Wrap("initialize isolated QA store: ", st.error()));
  } else if (!store.MasterUnlocked()) {
    if (auto st = store.UnlockMaster(secret); !st)
      return base::Fail(base::Wrap("unlock isolated QA store: ", st.error()));
  }

  auto vaults = store.Vaults();
  if (!vaults) return base::Fail(vaults.error());
  std::string vaultID;
  for (const auto& v : *vaults) {
    if (v.Name == kQAVaultName) {
      vaultID = v.ID;
      break;
    }
  }
  if (vaultID.empty()) {
    auto created = store.CreateVault(std::string(kQAVaultName));
    if (!created) return base::Fail(created.error());
    vaultID = created->ID;
  }

  fs::path folder = fs::path(mode_.qaDataDir) / "qa-projects" / "velmorane-designlabor";
  if (auto st = base::MakePrivateDirs(folder); !st)
    return base::Fail(base::Wrap("create QA project directory: ", st.error()));
  if (auto st = writeQAFixtureFile(folder / "README.md", kReadme); !st) return st;
  if (auto st = writeQAFixtureFile(folder / "preview.html", kPreview); !st) return st;

  auto projects = store.ListTypes(vaultID, {std::string(kProjectRecordType)});
  if (!projects) return base::Fail(projects.error());
  std::string projectUUID;
  for (const auto& r : *projects) {
    if (projectName(r) == kQAProjectName) {
      projectUUID = r.UUID;
      break;
    }
  }
  if (projectUUID.empty()) {
    // The ordered form writes the keys in the order they are set here; plain json would sort them
    // by name.
    nlohmann::ordered_json project;
    project["name"] = kQAProjectName;
    project["provider"] = "codex";
    // The JSON library reads a list of one text pair as an object, so this becomes a map from this
    // device's ID to the folder, and not an array.
    project["paths"] = {{store.DeviceID(), folder.string()}};
    project["repository"] = false;
    project["syncMode"] = "manual";
    std::string data = project.dump();
    vault::Record record;
    record.Type = kProjectRecordType;
    record.Data.assign(data.begin(), data.end());
    auto put = store.Put(vaultID, record);
    if (!put) return base::Fail(put.error());
    // The record was handed over without a UUID, so the one for the chat comes from what Put
    // returns.
    projectUUID = put->UUID;
  }
  return seedQAPromptNavigation(vaultID, projectUUID);
}

base::Status QAFixture::seedQAPromptNavigation(const std::string& vaultID, const std::string& projectUUID) {
  // Chats belong to the projects layer; a build without it has none to seed.
  auto sessions = services_.projectChats;
  if (!sessions) return base::Ok();
  auto titles = sessions->Titles(vaultID, projectUUID);
  if (!titles) return base::Fail(titles.error());
  // The title alone decides: a chat with this title is kept whatever its transcript now holds.
  for (const auto& title : *titles) {
    if (title == kQAChatTitle) return base::Ok();
  }
  nlohmann::json transcript = nlohmann::json::array();
  // Twelve rounds of prompt and answer give 24 entries, and the two-digit numbers run from 01 to
  // 12.
  for (int n = 1; n <= 12; ++n) {
    transcript.push_back(
        {{"role", "user"}, {"text", fmt::format("QA-Prompt {:02d}: Prüfe den Abschnitt der Projektansicht.", n)}});
    transcript.push_back(
        {{"role", "assistant"},
         {"text",
          fmt::format("QA-Antwort {:02d}: Dieser Eintrag dient ausschließlich zum Testen der Prompt-Navigation.", n)}});
  }
  ProjectAgentSessionSeed seed;
  seed.vaultID = vaultID;
  seed.projectUUID = projectUUID;
  seed.provider = "codex";
  seed.providerSessionID = "qa-prompt-navigation";
  seed.title = kQAChatTitle;
  seed.model = "qa-fixture";
  seed.permission = "ask";
  seed.transcript = transcript.dump();
  return sessions->Save(seed);
}

}  // namespace velmorane::bridge
