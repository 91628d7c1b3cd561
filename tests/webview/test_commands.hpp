#pragma once
// The commands behind the bridge test page: echo, a failing command, a late
// answer from another thread, events on request, and the page's report.
#include <functional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/webview/page_host.hpp"

namespace velmora::testing {

inline platform::webview::CommandHandler test_commands(platform::webview::PageHost& host,
                                                       std::function<void(nlohmann::json)> on_report) {
  return [&host, on_report](const std::string& name, const std::string& args, platform::webview::Responder r) {
    if (name == "echo") return r.resolve(args);
    if (name == "fail") return r.reject("Disco non trovato.");
    if (name == "later") {
      std::thread([r] { r.resolve("\"più tardi\""); }).detach();
      return;
    }
    if (name == "emit") {
      auto a = nlohmann::json::parse(args);
      host.emit(a.value("event", ""), a.contains("payload") ? a["payload"].dump() : "null");
      return r.resolve("null");
    }
    if (name == "emit-in-order") {  // one event from another thread, then one from here
      std::thread([&host] { host.emit("live-event", R"({"n":2})"); }).join();
      host.emit("live-event", R"({"n":3})");
      return r.resolve("null");
    }
    if (name == "report") {
      if (on_report) on_report(nlohmann::json::parse(args));
      return r.resolve("null");
    }
    r.reject("Command " + name + " not found");
  };
}

}  // namespace velmora::testing
