/*
 * Checks the switches against two made-up mounted disks by comparing whole event lists as text.
 * Arguments go through on_second_instance with a resolver defined here, and Sent turns each event
 * into a pair of name and dumped JSON, so a missing event, an extra one or a wrong order fails
 * alike. Each table row gets a fresh Sent, which keeps one row's events out of the next. Payloads
 * compare as strings, so the key order that ordered_json keeps is checked too.
 */
#include "shells/desktop/host/switches.hpp"

#include <gtest/gtest.h>

namespace velmora::shell {
namespace {

struct Sent {
  std::vector<std::pair<std::string, std::string>> events;
  Emit emit() {
    // The callback holds a pointer to this Sent, so it must not outlive it. The name is copied out
    // of the view into a string before the call ends.
    return [this](std::string_view e, const nlohmann::ordered_json& v) { events.emplace_back(e, v.dump()); };
  }
};

// Two mounted disks: a cloud one at /run/v/E and a local one at /run/v/F.
std::optional<ResolvedFile> resolve(const std::string& p) {
  auto inside = [&](const std::string& root) -> std::optional<std::string> {
    if (p == root) return "/";
    // The slash is part of the prefix, so /run/v/Ex/a.txt is not taken for the disk at /run/v/E.
    // Cutting only the root leaves the slash in place: /run/v/E/Foto loses 8 characters and gives
    // /Foto.
    if (p.starts_with(root + "/")) return p.substr(root.size());
    return std::nullopt;
  };
  if (auto in = inside("/run/v/E")) return ResolvedFile{"cloud", "Lavoro", *in};
  if (auto in = inside("/run/v/F")) return ResolvedFile{"local", "Casa", *in};
  return std::nullopt;
}

TEST(Switches, ArgAfterTakesTheFirstMatchAndIgnoresATrailingSwitch) {
  std::vector<std::string> a = {"velmora", "--versioni", "x", "--versioni", "y"};
  EXPECT_EQ(arg_after(a, "--versioni"), "x");
  EXPECT_EQ(arg_after({"velmora", "--versioni"}, "--versioni"), std::nullopt);
  EXPECT_EQ(arg_after({"velmora", "--VERSIONI", "x"}, "--versioni"), std::nullopt);
}

TEST(Switches, EachSwitchSendsItsEvent) {
  // An error's payload is a bare JSON string, so the expected text is the constant dumped the same
  // way, quotes included.
  const std::string not_mounted = nlohmann::json(std::string(kNotOnMountedDisk)).dump();
  const std::string only_cloud = nlohmann::json(std::string(kOfflineOnlyCloud)).dump();
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> expected;
  };
  const std::vector<Case> cases = {
      {{"v", "--versioni", "/run/v/E/Documenti/a.txt"},
       {{"open-file-versions", R"({"space":"cloud","name":"Lavoro","path":"/Documenti/a.txt"})"}}},
      {{"v", "--versioni", "/run/v/E"}, {{"open-file-versions", R"({"space":"cloud","name":"Lavoro","path":"/"})"}}},
      {{"v", "--versioni", "/home/u/a.txt"}, {{"open-file-versions-error", not_mounted}}},
      {{"v", "--versioni", "/run/v/Ex/a.txt"}, {{"open-file-versions-error", not_mounted}}},
      {{"v", "--pin-offline", "/run/v/E/Foto"},
       {{"offline-pin-request", R"({"space":"cloud","name":"Lavoro","path":"/Foto","pinned":true})"}}},
      {{"v", "--unpin-offline", "/run/v/E/Foto"},
       {{"offline-pin-request", R"({"space":"cloud","name":"Lavoro","path":"/Foto","pinned":false})"}}},
      {{"v", "--pin-offline", "/run/v/F/Foto"}, {{"offline-pin-error", only_cloud}}},
      {{"v", "--unpin-offline", "/tmp/x"}, {{"offline-pin-error", not_mounted}}},
      // Both offline switches: only the pin is answered.
      {{"v", "--pin-offline", "/run/v/E/A", "--unpin-offline", "/run/v/E/B"},
       {{"offline-pin-request", R"({"space":"cloud","name":"Lavoro","path":"/A","pinned":true})"}}},
      // Versions first, then offline.
      {{"v", "--pin-offline", "/run/v/F/x", "--versioni", "/run/v/F/x"},
       {{"open-file-versions", R"({"space":"local","name":"Casa","path":"/x"})"}, {"offline-pin-error", only_cloud}}},
      {{"v", "--versioni"}, {}},
      {{"v"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    Sent s;
    int shown = 0;
    on_second_instance(c.args, [&] { ++shown; }, resolve, s.emit());
    // The window is shown once per hand-over, also when no switch is given or its path is absent.
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(s.events, c.expected);
  }
}

// A relative path is the handing-over start's: joined to its working folder,
// never to this process's. A first start passes it on as given (the resolver
// takes this process's folder, which is then the right one).
TEST(Switches, ARelativePathIsTakenFromTheFolderOfTheStartThatGaveIt) {
  struct Case {
    std::vector<std::string> args;
    std::string cwd;
    std::vector<std::pair<std::string, std::string>> expected;
  };
  const std::string not_mounted = nlohmann::json(std::string(kNotOnMountedDisk)).dump();
  // In the second row, a.txt given in /run/v/E/Foto becomes /run/v/E/Foto/a.txt, which the
  // resolver turns into /Foto/a.txt.
  const std::vector<Case> cases = {
      {{"v", "--versioni", "Documenti/a.txt"}, "/run/v/E",
       {{"open-file-versions", R"({"space":"cloud","name":"Lavoro","path":"/Documenti/a.txt"})"}}},
      {{"v", "--pin-offline", "a.txt"}, "/run/v/E/Foto",
       {{"offline-pin-request", R"({"space":"cloud","name":"Lavoro","path":"/Foto/a.txt","pinned":true})"}}},
      {{"v", "--versioni", "a.txt"}, "/home/u", {{"open-file-versions-error", not_mounted}}},
      // An absolute path keeps no trace of the folder.
      {{"v", "--versioni", "/run/v/F/b.txt"}, "/run/v/E",
       {{"open-file-versions", R"({"space":"local","name":"Casa","path":"/b.txt"})"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back() + " in " + c.cwd);
    Sent s;
    on_second_instance(c.args, nullptr, resolve, s.emit(), c.cwd);
    EXPECT_EQ(s.events, c.expected);
  }
  EXPECT_EQ(switch_path("a.txt", ""), "a.txt");
  // An empty path must stay empty: joined to the folder it would name /run/v/E itself, which
  // resolves to the disk's root.
  EXPECT_EQ(switch_path("", "/run/v/E"), "");
}

}  // namespace
}  // namespace velmora::shell
