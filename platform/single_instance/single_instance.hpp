#pragma once
// One running program per user: a Unix socket in the user's runtime folder.
// The first start listens; a later start hands its arguments over and ends.
#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora::platform::single_instance {

using Args = std::vector<std::string>;

// What a later start hands over: its arguments and its working folder, which
// relative paths among them are relative to.
struct HandOver {
  Args args;
  std::string cwd;
  friend bool operator==(const HandOver&, const HandOver&) = default;
};

// $XDG_RUNTIME_DIR/velmora, else /tmp/velmora-<uid>; created 0700 and
// refused when another user owns it or others may enter it.
[[nodiscard]] std::expected<std::filesystem::path, std::string> runtime_folder();

class Instance {
 public:
  virtual ~Instance() = default;
  // Hands-over arrive on the listener's thread; the caller marshals them.
  virtual void on_hand_over(std::function<void(HandOver)> callback) = 0;
};

enum class Role { First, HandedOver };

// Listens on folder/instance.sock (0600), or, when an instance answers
// there, hands args (with this process's working folder) to it and returns
// HandedOver. A socket nobody answers on is stale and replaced.
class SocketInstance final : public Instance {
 public:
  explicit SocketInstance(std::filesystem::path folder);
  ~SocketInstance() override;
  SocketInstance(const SocketInstance&) = delete;
  SocketInstance& operator=(const SocketInstance&) = delete;

  [[nodiscard]] std::expected<Role, std::string> claim(const Args& args);
  void on_hand_over(std::function<void(HandOver)> callback) override;
  std::filesystem::path socket_path() const { return folder_ / "instance.sock"; }

 private:
  bool hand_over(const HandOver& message);
  void serve();

  std::filesystem::path folder_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mu_;
  std::function<void(HandOver)> callback_;
  std::vector<HandOver> early_;  // hand-overs before a callback was set
};

// Encoding on the socket: a count and each argument with its length, so any
// byte (newlines too) passes unchanged.
std::string encode_args(const Args& args);
std::optional<Args> decode_args(std::string_view data);
// A hand-over on the socket: the working folder, then the arguments, in the
// same encoding.
std::string encode_hand_over(const HandOver& message);
std::optional<HandOver> decode_hand_over(std::string_view data);

}  // namespace velmora::platform::single_instance
