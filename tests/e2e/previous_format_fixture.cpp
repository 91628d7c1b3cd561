// Rewrites the stored state of every disk of a local data space in the data
// format older releases wrote (no envelope, the bare label as associated
// data), as a disk made by such a release would have it.
//
//   velmora_e2e_previous_format <data-space folder> <password>
//
// Prints one line per disk rewritten ("<disk id in hex>"); exits 1 on any
// failure, with its text on stderr.

#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "core/records/disk_keys.hpp"
#include "core/space/account.hpp"
#include "storage/blob_stores.hpp"
#include "storage/local_store.hpp"
#include "types/ids.hpp"

namespace {

int fail(const std::string& text) {
  std::cerr << "previous-format fixture: " << text << '\n';
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velmora;
  if (argc != 3) return fail("usage: velmora_e2e_previous_format <data-space folder> <password>");
  const std::filesystem::path folder = argv[1];
  auto store = LocalStore::open("local", folder);
  if (!store) return fail(store.error().display());
  auto meta = ObjectBlobStore::create(*store);
  auto user_key = unlock_user_key(*meta, argv[2]);
  if (!user_key) return fail(user_key.error().display());

  int rewritten = 0;
  std::error_code ec;
  for (const auto& dir : std::filesystem::directory_iterator(folder / "disks", ec)) {
    const std::string hex = dir.path().filename().string();
    Bytes raw;
    if (hex.size() != 32 || !from_hex(hex, raw)) continue;
    const auto id = std::optional<DiskId>(DiskId::from(raw));
    const std::string key = state_object_key(*id);
    auto bytes = meta->get(key);
    if (!bytes) return fail(hex + ": " + bytes.error().display());
    auto disk_key = load_disk_key(*user_key, *id, *meta);
    if (!disk_key) return fail(hex + ": " + disk_key.error().display());
    SymKey state_key = derive_state_key(*disk_key, *id);
    auto plain = open_state_blob(*bytes, state_key);
    if (!plain) {
      state_key.wipe();
      return fail(hex + ": " + plain.error().display());
    }
    const Bytes older = seal_encoded_previous_format(plain->view(), state_key, kDiskStateLabel);
    state_key.wipe();
    if (auto put = meta->put(key, older); !put) return fail(hex + ": " + put.error().display());
    std::cout << hex << '\n';
    ++rewritten;
  }
  if (ec) return fail(ec.message());
  if (rewritten == 0) return fail("no disk in " + folder.string());
  return 0;
}
