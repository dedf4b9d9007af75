#pragma once
// The adaptor registry's keeper: fills ADAPTORS with the built-in database
// and CSV adaptors and the REST adaptors of the adaptors folder, answers
// their light views for the adaptor lists, finds one by id, saves and
// creates REST adaptors, installs one from a folder, a ZIP archive or a
// JSON file, and upgrades installed ones from the adaptors shipped with the
// program.
//
// A REST adaptor's folder is "<adaptors folder>/<name>", reached only
// through a name checked as one plain folder name. No operation writes
// into the folder of an adaptor with another id, and no operation leaves
// an adaptor's scripts behind: a rename moves the whole folder, an import
// or an upgrade is put together in a hidden staging folder beside the
// installed ones and swapped in by rename. Each check-then-change section
// runs under one service mutex; the connections reload that follows a save
// runs after it is released.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/schemas/adaptor.hpp"
#include "backend/adaptors/adaptor.hpp"
#include "backend/core/value.hpp"

namespace vx::adaptors::api {
class APIAdaptor;
}

namespace vx::api {

class AdaptorService {
 public:
  // Looks `adaptor_id` up in the registry as it stands (nothing is read
  // from disk): a ValueError "Adaptor with id '<id>' not found." when an id
  // is given, not empty, and no loaded adaptor has it.
  explicit AdaptorService(std::optional<std::string> adaptor_id = std::nullopt);

  std::optional<std::string> adaptor_id;
  adaptors::AdaptorPtr adaptor;

  // The light view of one adaptor, as JSON.
  [[nodiscard]] static Value lighten(const adaptors::Adaptor& adaptor);

  // The light views of every loaded adaptor, in registry order. When the
  // registry is empty or `force_fetch` is set, it is rebuilt first: the two
  // built-in adaptors, then each "<name>/<name>.json" of the adaptors folder
  // (folders beginning with "." skipped; a folder without its file is
  // logged as a warning, an adaptor that fails to load as an error, and both
  // are skipped), sorted by name. Only a folder that cannot be listed
  // raises.
  [[nodiscard]] static std::vector<schemas::AdaptorLight> all(bool force_fetch = false);

  // Writes the adaptor's file and puts it in place of the loaded adaptor
  // with its id, then drops the loaded projects and reloads the adaptor's
  // connections. A changed name moves the whole folder first. Refused
  // (ValueError, nothing written): a name that is no plain folder name, or
  // whose folder holds another adaptor.
  static void save(const std::shared_ptr<adaptors::api::APIAdaptor>& adaptor);
  // A new REST adaptor of that name, saved and registered. Refused
  // (ValueError, nothing written) when an adaptor of that name is installed.
  [[nodiscard]] static std::shared_ptr<adaptors::api::APIAdaptor> create(const std::string& name);

  // Installs the adaptor found at `file_path` (a ".json" file, a ".zip"
  // archive or a folder) in its folder and the registry, in place of a
  // loaded adaptor with its id. NotFound for a path that does not exist or
  // a folder without an adaptor, ValueError for every other refusal;
  // nothing is written unless the whole adaptor is installed.
  [[nodiscard]] static std::shared_ptr<adaptors::api::APIAdaptor> load(const std::string& file_path);

  // The folder of the adaptors shipped with the program: "/app/resources/
  // adaptors" in a container, else "resources/adaptors" beside the program.
  [[nodiscard]] static std::filesystem::path bundled_adaptors_dir();
  // The "version" of a shipped "<name>/<name>.json", or none when the file
  // is missing, undecodable or has no version. A JSON value other than an
  // object raises.
  [[nodiscard]] static std::optional<Value> get_bundled_adaptor_version(const std::string& name);
  // One entry per installed REST adaptor whose shipped copy is newer, in
  // the shipped folder's listing order.
  [[nodiscard]] static std::vector<schemas::AdaptorUpgradeInfo> get_available_upgrades();
  // Replaces the installed folder by the shipped one (the replaced folder
  // kept as ".<name>.previous", the newest only) and the loaded adaptor by
  // the one read from it, appended last. ValueError for the refusals; a
  // failure leaves the installed adaptor as it was.
  [[nodiscard]] static std::shared_ptr<adaptors::api::APIAdaptor> upgrade_adaptor(const std::string& adaptor_id);
};

// Points bundled_adaptors_dir() elsewhere while it lives (tests).
class BundledAdaptorsOverride {
 public:
  explicit BundledAdaptorsOverride(std::filesystem::path dir);
  ~BundledAdaptorsOverride();
  BundledAdaptorsOverride(const BundledAdaptorsOverride&) = delete;
  BundledAdaptorsOverride& operator=(const BundledAdaptorsOverride&) = delete;

 private:
  std::optional<std::filesystem::path> previous_;
};

}  // namespace vx::api
