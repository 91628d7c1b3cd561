/*
 * Sorts technical leftovers from ordinary files by chains of rules in which the first match gives
 * the reason. Both classify_deleted_file, for a file just deleted, and technical_trash_reasons,
 * for entries already in the trash, ask is_noise_name first, so a technical name wins over
 * emptiness, age or a reused path. Names are compared on a lower-cased copy of the last path
 * component, and nothing is kept between calls.
 */
#include "core/engine/rumore.hpp"

#include <array>
#include <string>

#include "core/records/disk_state.hpp"
#include "fat/fat.hpp"

namespace velmora {

namespace {

// The final path component with its ASCII letters lower-cased.
std::string lowered_name(std::string_view path) {
  // A path ending in a slash gives an empty name, which is_noise_name turns down.
  auto slash = path.rfind('/');
  std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  for (char& c : name) {
    // Bytes of multi-byte characters lie outside A-Z and pass unchanged, whatever the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool is_tmp_noise(std::string_view name, std::string_view stem) {
  if (name.starts_with('~')) return true;
  if (stem.size() >= 3 && stem.starts_with("mso")) return true;
  if (stem.size() >= 8 && stem.starts_with("acrolock")) return true;
  // Eight hexadecimal digits: a multi-byte character is not one, so bytes
  // and characters agree here. The name is already lower-cased.
  if (stem.size() != 8) return false;
  for (char c : stem) {
    if (!is_hex_digit(c)) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string_view> noise_verdict_key(NoiseVerdict verdict) {
  switch (verdict) {
    case NoiseVerdict::NomeTecnico:
      return "nome_tecnico";
    case NoiseVerdict::Vuoto:
      return "vuoto";
    case NoiseVerdict::VitaBreve:
      return "vita_breve";
    case NoiseVerdict::PercorsoRioccupato:
      return "percorso_rioccupato";
    case NoiseVerdict::Ordinario:
      break;
  }
  return std::nullopt;
}

bool is_noise_name(std::string_view path) {
  const std::string name = lowered_name(path);
  if (name.empty()) return false;
  if (name.starts_with("~$") || name.starts_with(".~lock.") || name == ".ds_store") return true;

  // A leading dot alone makes no extension here: ".part" has no stem and is not noise.
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string_view stem = std::string_view(name).substr(0, dot);
  const std::string_view ext = std::string_view(name).substr(dot + 1);

  static constexpr std::array<std::string_view, 5> kExtensions = {"ldb", "laccdb", "part",
                                                                  "partial", "crdownload"};
  for (std::string_view e : kExtensions) {
    if (ext == e) return true;
  }
  return ext == "tmp" && is_tmp_noise(name, stem);
}

NoiseVerdict classify_deleted_file(std::string_view path, bool is_dir, std::uint64_t size,
                                   bool created_known, std::uint64_t created_at,
                                   std::uint64_t now) {
  if (is_noise_name(path)) return NoiseVerdict::NomeTecnico;
  // kUnknownSize is not zero, so a file of unknown size never counts as empty.
  if (!is_dir && size == 0) return NoiseVerdict::Vuoto;
  if (created_known) {
    const std::string name = lowered_name(path);
    auto dot = name.rfind('.');
    // Any last dot counts here, a leading one included (".tmp").
    if (dot != std::string::npos) {
      std::string_view ext = std::string_view(name).substr(dot + 1);
      // A clock that went back would wrap the subtraction to a huge age; created at 2000 and
      // deleted at 1000 counts as 0 seconds.
      const std::uint64_t lived = now > created_at ? now - created_at : 0;
      if ((ext == "tmp" || ext == "temp") && lived <= kShortLifeSecs) {
        return NoiseVerdict::VitaBreve;
      }
    }
  }
  return NoiseVerdict::Ordinario;
}

std::vector<std::pair<unsigned __int128, NoiseVerdict>> technical_trash_reasons(
    const FatState& table, std::span<const TrashEntry> entries) {
  std::vector<std::pair<unsigned __int128, NoiseVerdict>> out;
  // The size is asked by inode, since the path may lead to new content by now. Folders skip that
  // rule but can still match on a reused path.
  for (const TrashEntry& e : entries) {
    if (is_noise_name(e.original_path)) {
      out.emplace_back(e.id, NoiseVerdict::NomeTecnico);
    } else if (e.kind == NodeKind::File && table.stats_under(e.inode) == 0) {
      out.emplace_back(e.id, NoiseVerdict::Vuoto);
    } else if (table.lookup_entry(e.original_path)) {
      out.emplace_back(e.id, NoiseVerdict::PercorsoRioccupato);
    }
  }
  return out;
}

}  // namespace velmora
