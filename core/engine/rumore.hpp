#pragma once

// Noise files: technical leftovers of applications (lock files, temporary
// copies, partial downloads) that should not fill a disk's trash.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora {

class FatState;
struct TrashEntry;

enum class NoiseVerdict : std::uint8_t {
  NomeTecnico = 0,         // a known technical name
  Vuoto = 1,               // an empty file
  VitaBreve = 2,           // a temporary file that lived at most 600 seconds
  PercorsoRioccupato = 3,  // a trash entry whose original path is in use again
  Ordinario = 4,           // an ordinary file: goes to the trash
};

// The key the shell and the page use for a reason; nullopt for Ordinario.
std::optional<std::string_view> noise_verdict_key(NoiseVerdict verdict);

// Whether the final component of `path` is a known technical name.
bool is_noise_name(std::string_view path);

inline constexpr std::uint64_t kUnknownSize = UINT64_MAX;
inline constexpr std::uint64_t kShortLifeSecs = 600;

// A file deleted at cleanup. `size` is kUnknownSize when not known;
// `created_known` says the file was created during this mount, at
// `created_at` (Unix seconds, as `now`).
NoiseVerdict classify_deleted_file(std::string_view path, bool is_dir, std::uint64_t size,
                                   bool created_known, std::uint64_t created_at, std::uint64_t now);

// The technical entries among `entries`, in their order, each with its
// reason; `table` is the live file table. Ordinary entries are not listed.
std::vector<std::pair<unsigned __int128, NoiseVerdict>> technical_trash_reasons(
    const FatState& table, std::span<const TrashEntry> entries);

}  // namespace velmora
