/*
 * Serves a file system to the host out of shared nodes linked by name, starting from one root
 * node. Paths start with a slash and are walked part by part down to a node; open and create wrap
 * that node and its path in a heap context, which the host hands back to the later callbacks and
 * finally to close. Deletion takes two steps: set_delete checks that the node may go, and cleanup
 * unlinks it. One mutex guards the tree and the fault tables, while two atomic counters let a test
 * check for unclosed contexts and count flushes.
 */
#pragma once

// A small in-memory file tree behind the host's callbacks, for testing the host
// itself through real mounts. An open keeps its node, so an unlinked open file
// goes on working; faults are scripted per name.

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/winfsp/winfsp.hpp"

namespace velmora::testing {

class MemoryVolume : public winfsp::FileSystemInterface {
 public:
  using NtStatus = winfsp::NtStatus;

  // One type serves both files and folders: `dir` decides whether `data` or `children` is in use.
  // Nodes are shared between the parent's map and the open contexts, so a node is freed when the
  // last of these lets go.
  struct Node {
    bool dir = false;
    std::uint64_t ino = 0;
    std::uint64_t mtime = 0;
    std::vector<std::byte> data;
    std::map<std::string, std::shared_ptr<Node>> children;
  };

  MemoryVolume() {
    root_ = std::make_shared<Node>();
    root_->dir = true;
    root_->ino = next_ino_++;
    root_->mtime = kSomeTime;
  }

  // Scripted faults: a create of a name gives `status`; a flush of a file of
  // this name fails.
  void fail_create(const std::string& name, NtStatus status) {
    // Faults are keyed by the last path part alone, so one entry applies to that name in whatever
    // folder it appears, and it stays in force for the life of the volume.
    std::lock_guard lock(mu_);
    create_faults_[name] = status;
  }
  void fail_flush(const std::string& name) {
    std::lock_guard lock(mu_);
    flush_faults_[name] = true;
  }
  // Adds a file straight into the tree (path below the root, folders must exist).
  void put_file(const std::string& path, const std::string& content) {
    std::lock_guard lock(mu_);
    auto [parent, name] = split(path);
    auto dir = find(parent);
    auto node = std::make_shared<Node>();
    node->ino = next_ino_++;
    node->mtime = kSomeTime;
    for (char c : content) node->data.push_back(static_cast<std::byte>(c));
    // Replaces an entry already under this name; a context opened on the earlier node still holds
    // that node and its bytes.
    dir->children[name] = node;
  }
  void put_folder(const std::string& path) {
    std::lock_guard lock(mu_);
    auto [parent, name] = split(path);
    auto node = std::make_shared<Node>();
    node->dir = true;
    node->ino = next_ino_++;
    find(parent)->children[name] = node;
  }
  std::string content(const std::string& path) {
    std::lock_guard lock(mu_);
    auto node = find(path);
    // The marker text tells a missing path from an empty file, which gives an empty string, as a
    // folder also does.
    if (!node) return "<missing>";
    return std::string(reinterpret_cast<const char*>(node->data.data()), node->data.size());
  }
  bool exists(const std::string& path) {
    std::lock_guard lock(mu_);
    return find(path) != nullptr;
  }
  // Goes up in new_context and down in close, so zero means that each context handed out has been
  // closed.
  int live_contexts() const { return live_.load(); }
  int flushes() const { return flushes_.load(); }

  // ---- callbacks ----

  NtStatus get_volume_info(winfsp::VolumeInfo& info) override {
    info.total_size = 1ULL << 40;
    info.free_size = 1ULL << 39;
    info.volume_label = "Velmora";
    return winfsp::STATUS_SUCCESS;
  }

  NtStatus open(std::string_view file_name, std::uint32_t, std::uint32_t,
                winfsp::FileContext* context, winfsp::OpenFileInfo& info) override {
    std::lock_guard lock(mu_);
    // resolve writes the status when it fails and leaves it alone otherwise, so it needs a
    // starting value here.
    NtStatus status = winfsp::STATUS_SUCCESS;
    auto node = resolve(std::string(file_name), &status);
    if (!node) return status;
    *context = new_context(node, std::string(file_name));
    fill(*node, info.file_info);
    return winfsp::STATUS_SUCCESS;
  }

  NtStatus create(std::string_view file_name, std::uint32_t create_options, std::uint32_t,
                  std::uint32_t, std::uint64_t, winfsp::FileContext* context,
                  winfsp::OpenFileInfo& info) override {
    std::lock_guard lock(mu_);
    auto [parent_path, name] = split(std::string(file_name));
    // The fault is checked before the tree is touched, so it wins over a missing parent or a name
    // collision, and a faulted create leaves no node behind.
    if (auto fault = create_faults_.find(name); fault != create_faults_.end()) {
      return fault->second;
    }
    NtStatus status = winfsp::STATUS_SUCCESS;
    auto parent = resolve(parent_path, &status);
    // Whatever stopped the walk is reported as a path error, because the part that failed is a
    // parent and not the name being created.
    if (!parent) return winfsp::STATUS_OBJECT_PATH_NOT_FOUND;
    // A parent path that ends at a file resolves without error, so this case needs its own check.
    if (!parent->dir) return winfsp::STATUS_NOT_A_DIRECTORY;
    if (parent->children.contains(name)) return winfsp::STATUS_OBJECT_NAME_COLLISION;
    auto node = std::make_shared<Node>();
    node->dir = (create_options & winfsp::FILE_DIRECTORY_FILE) != 0;
    node->ino = next_ino_++;
    node->mtime = kSomeTime;
    parent->children[name] = node;
    *context = new_context(node, std::string(file_name));
    fill(*node, info.file_info);
    return winfsp::STATUS_SUCCESS;
  }

  NtStatus overwrite(winfsp::FileContext context, std::uint32_t, bool, std::uint64_t,
                     winfsp::FileInfo& info) override {
    std::lock_guard lock(mu_);
    auto* c = ctx(context);
    // Drops the bytes but keeps the same node, so its index number and other open contexts on it
    // stay valid.
    c->node->data.clear();
    fill(*c->node, info);
    return winfsp::STATUS_SUCCESS;
  }

  NtStatus cleanup(winfsp::FileContext context, std::string_view, std::uint32_t flags) override {
    std::lock_guard lock(mu_);
    auto* c = ctx(context);
    // Cleanup without the delete flag changes nothing; the context itself lives on until close.
    if ((flags & winfsp::FspCleanupDelete) == 0) return winfsp::STATUS_SUCCESS;
    // Uses the path stored in the context, which rename keeps up to date, so a file renamed and
    // then deleted through one open is found under its new name.
    auto [parent_path, name] = split(c->path);
    auto parent = find(parent_path);
    if (!parent || !parent->children.contains(name)) return winfsp::STATUS_OBJECT_NAME_NOT_FOUND;
    // Removes the tree's reference only. The contexts still hold theirs, so reads and writes
    // through them go on working.
    parent->children.erase(name);
    return winfsp::STATUS_SUCCESS;
  }

  void close(winfsp::FileContext context) override {
    delete ctx(context);
    --live_;
  }

  NtStatus read(winfsp::FileContext context, std::span<std::byte> buffer, std::uint64_t offset,
                std::uint32_t* bytes_transferred) override {
    std::lock_guard lock(mu_);
    auto* c = ctx(context);
    if (c->node->dir) return winfsp::STATUS_INVALID_DEVICE_REQUEST;
    const auto& data = c->node->data;
    // The offset is tested first because the unsigned subtraction would wrap past the end. With 10
    // bytes stored, a 4-byte read at offset 8 gives 2 bytes, and one at offset 10 gives 0 with
    // success.
    std::size_t n =
        offset >= data.size() ? 0 : std::min<std::size_t>(buffer.size(), data.size() - offset);
    if (n != 0) std::memcpy(buffer.data(), data.data() + offset, n);
    *bytes_transferred = static_cast<std::uint32_t>(n);
    return winfsp::STATUS_SUCCESS;
  }

  NtStatus write(winfsp::FileContext context, std::span<const std::byte> buffer,
                 std::uint64_t offset, bool write_to_end_of_file, bool,
                 std::uint32_t* bytes_transferred, winfsp::FileInfo& info) override {
    std::lock_guard lock(mu_);
    auto* c = ctx(context);
    if (c->node->dir) return winfsp::STATUS_INVALID_DEVICE_REQUEST;
    auto& data = c->node->data;
    // For an append the offset passed in is ignored; the end is taken under the lock, so two
    // appends cannot land on the same place.
    if (write_to_end_of_file) offset = data.size();
    // Grows but never shrinks the data, and resize fills a gap with zeros: 2 bytes written at
    // offset 10 of a 3-byte file give 12 bytes, with 3 to 9 zero.
    if (data.size() < offset + buffer.size()) data.resize(offset + buffer.size());
    std::memcpy(data.data() + offset, buffer.data(), buffer.size());
    *bytes_transferred = static_cast<std::uint32_t>(buffer.size());
    fill(*c->node, info);
    return winfsp::STATUS_SUCCESS;
  }

  NtStatus flush(winfsp::FileContext context, winfsp::FileInfo& info) override {
    std::lock_guard lock(mu_);
    // A null context is a flush of the whole volume, which has no node to report on and is not
    // counted.
    if (context == nullptr) return winfsp::STATUS_SUCCESS;
    auto* c = ctx(context);
    // Counted before the fault check, so a flush that is made to fail still shows in flushes().
    ++flushes_;
    if (flush_faults_.contains(split(c->path).second)) return winfsp::STATUS_IO_DEVICE_ERROR;
    fill(*c->node, info);
    return winfsp::STATUS_SUCCESS;
  }

  NtStatus get_file_info(winfsp::FileContext context, winfsp::FileInfo& info) override {
    std::lock_guard lock(mu_);
    fill(*ctx(context)->node, info);
    return winfsp::STATUS_SUCCESS;
  }

  NtStatus set_basic_info(winfsp::FileContext context, std::uint32_t, std::uint64_t, std::uint64_t,
                          std::uint64_t last_write_time, std::uint64_t,
                          winfsp::FileInfo& info) override {
    std::lock_guard lock(mu_);
    auto* c = ctx(context);
    // Zero means leave the time as it is. The other arguments are not stored, since a node keeps a
    // single time.
    if (last_write_time != 0) c->node->mtime = last_write_time;
    fill(*c->node, info);
    return winfsp::STATUS_SUCCESS;
  }

  NtStatus set_file_size(winfsp::FileContext context, std::uint64_t new_size, bool,
                         winfsp::FileInfo& info) override {
    std::lock_guard lock(mu_);
    auto* c = ctx(context);
    // Growing adds zero bytes and shrinking cuts the tail; a folder is left as it is.
    if (!c->node->dir) c->node->data.resize(new_size);
    fill(*c->node, info);
    return winfsp::STATUS_SUCCESS;
  }

  NtStatus set_delete(winfsp::FileContext context, std::string_view, bool) override {
    std::lock_guard lock(mu_);
    auto* c = ctx(context);
    // Refuses a folder that still has entries. Nothing is unlinked or recorded here; the removal
    // waits for the cleanup call that carries the delete flag.
    if (c->node->dir && !c->node->children.empty()) return winfsp::STATUS_DIRECTORY_NOT_EMPTY;
    return winfsp::STATUS_SUCCESS;
  }

  NtStatus rename(winfsp::FileContext context, std::string_view file_name,
                  std::string_view new_file_name, bool replace_if_exists) override {
    std::lock_guard lock(mu_);
    auto* c = ctx(context);
    auto [from_parent, from_name] = split(std::string(file_name));
    auto [to_parent, to_name] = split(std::string(new_file_name));
    auto source_dir = find(from_parent);
    auto target_dir = find(to_parent);
    if (!source_dir || !target_dir) return winfsp::STATUS_OBJECT_PATH_NOT_FOUND;
    // Both checks on an existing target come before any change, so a refused rename leaves the
    // tree as it was.
    if (auto existing = target_dir->children.find(to_name);
        existing != target_dir->children.end()) {
      if (!replace_if_exists) return winfsp::STATUS_OBJECT_NAME_COLLISION;
      if (existing->second->dir && !existing->second->children.empty()) {
        return winfsp::STATUS_DIRECTORY_NOT_EMPTY;
      }
    }
    // This copy keeps the node alive between the erase and the insert.
    auto node = source_dir->children[from_name];
    // Erase must come before the insert: when source and target are the same name in the same
    // folder, the other order would remove the entry just written.
    source_dir->children.erase(from_name);
    target_dir->children[to_name] = node;
    c->path = std::string(new_file_name);
    return winfsp::STATUS_SUCCESS;
  }

  NtStatus read_directory(winfsp::FileContext context, const std::optional<std::string>& marker,
                          winfsp::DirReadBuffer& buffer) override {
    auto* c = ctx(context);
    if (!c->node->dir) return winfsp::STATUS_INVALID_DEVICE_REQUEST;
    // No marker means a listing from the start, so a fresh fill is asked for; with a marker the
    // host is continuing after that name. The entries are kept in the context, so each open has
    // its own listing.
    if (c->listing.acquire(!marker.has_value())) {
      // Held just for the walk over the children, which other callbacks may change.
      std::lock_guard lock(mu_);
      for (const auto& [name, node] : c->node->children) {
        winfsp::DirInfo entry;
        entry.file_name = name;
        fill(*node, entry.file_info);
        c->listing.fill(std::move(entry));
      }
      c->listing.release();
    } else {
      c->listing.release();
    }
    c->listing.read(marker, buffer);
    return winfsp::STATUS_SUCCESS;
  }

  NtStatus get_dir_info_by_name(winfsp::FileContext context, std::string_view file_name,
                                winfsp::DirInfo& info) override {
    std::lock_guard lock(mu_);
    auto* c = ctx(context);
    auto it = c->node->children.find(std::string(file_name));
    if (it == c->node->children.end()) return winfsp::STATUS_OBJECT_NAME_NOT_FOUND;
    info.file_name = it->first;
    fill(*it->second, info.file_info);
    return winfsp::STATUS_SUCCESS;
  }

  // 2024-01-02 03:04:05 UTC.
  static constexpr std::uint64_t kSomeTime = (1704164645ULL + 11644473600ULL) * 10000000ULL;

 private:
  // Owned by the host from open or create until close deletes it. The path is kept beside the node
  // because a node does not know its own name or parent.
  struct Context {
    std::shared_ptr<Node> node;
    std::string path;
    winfsp::DirectoryBuffer listing;
  };

  static Context* ctx(winfsp::FileContext context) { return static_cast<Context*>(context); }

  winfsp::FileContext new_context(std::shared_ptr<Node> node, std::string path) {
    ++live_;
    return new Context{std::move(node), std::move(path), {}};
  }

  // Cuts at the last slash: "/a/b.txt" gives "/a" and "b.txt". For "/x" the slash is at 0, and the
  // parent must be "/" and not an empty string.
  static std::pair<std::string, std::string> split(const std::string& path) {
    auto slash = path.rfind('/');
    std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    return {parent, path.substr(slash + 1)};
  }

  // For callers that need just the node or null. Like resolve, it takes no lock, so the caller
  // must already hold the mutex.
  std::shared_ptr<Node> find(const std::string& path) {
    NtStatus ignored;
    return resolve(path, &ignored);
  }

  std::shared_ptr<Node> resolve(const std::string& path, NtStatus* status) {
    auto node = root_;
    // Starts after the leading slash, so "/" skips the loop and gives the root itself.
    std::size_t pos = 1;
    while (pos < path.size()) {
      std::size_t end = path.find('/', pos);
      if (end == std::string::npos) end = path.size();
      std::string name = path.substr(pos, end - pos);
      pos = end + 1;
      // Skips empty parts, so a doubled or trailing slash makes no difference: "/a//b" is the same
      // as "/a/b".
      if (name.empty()) continue;
      // Checked before each step down, so a file in the middle of a path gives a different status
      // from a missing name. Names are compared exactly, including case.
      if (!node->dir) {
        *status = winfsp::STATUS_NOT_A_DIRECTORY;
        return nullptr;
      }
      auto it = node->children.find(name);
      if (it == node->children.end()) {
        *status = winfsp::STATUS_OBJECT_NAME_NOT_FOUND;
        return nullptr;
      }
      node = it->second;
    }
    return node;
  }

  static void fill(const Node& node, winfsp::FileInfo& info) {
    info.file_attributes =
        node.dir ? winfsp::FILE_ATTRIBUTE_DIRECTORY : winfsp::FILE_ATTRIBUTE_NORMAL;
    info.file_size = node.dir ? 0 : node.data.size();
    // Rounds up to whole 4096-byte units: 0 stays 0, 1 gives 4096 and 4097 gives 8192.
    info.allocation_size = (info.file_size + 4095) / 4096 * 4096;
    info.creation_time = info.last_access_time = info.last_write_time = info.change_time =
        node.mtime;
    info.index_number = node.ino;
  }

  // Not recursive, so the private helpers must not lock it: the public methods call them while
  // holding it.
  std::mutex mu_;
  std::shared_ptr<Node> root_;
  std::uint64_t next_ino_ = 1;
  std::map<std::string, NtStatus> create_faults_;
  std::map<std::string, bool> flush_faults_;
  // Atomic because close and live_contexts touch it without the mutex.
  std::atomic<int> live_{0};
  std::atomic<int> flushes_{0};
};

}  // namespace velmora::testing
