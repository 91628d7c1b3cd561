// One start of a program as far as the single instance goes: claims the
// socket in the folder given, with the rest of its arguments. Prints
// "first" and then every hand-over as a JSON line {"args", "cwd"} (until one
// carries "stop"), or "handed" when a running instance took the arguments.
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/single_instance/single_instance.hpp"

int main(int argc, char** argv) {
  namespace si = velmora::platform::single_instance;
  if (argc < 2) return 2;
  si::SocketInstance instance(argv[1]);
  si::Args args(argv, argv + argc);
  args.erase(args.begin() + 1);
  auto role = instance.claim(args);
  if (!role) {
    std::printf("error %s\n", role.error().c_str());
    return 1;
  }
  if (*role == si::Role::HandedOver) {
    std::printf("handed\n");
    return 0;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  instance.on_hand_over([&](si::HandOver h) {
    std::printf("%s\n", nlohmann::json{{"args", h.args}, {"cwd", h.cwd}}.dump().c_str());
    std::fflush(stdout);
    std::lock_guard lk(mu);
    for (auto& s : h.args) stop |= s == "stop";
    cv.notify_all();
  });
  std::printf("first\n");
  std::fflush(stdout);
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return stop; });
  return 0;
}
