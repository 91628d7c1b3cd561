// A security key's PIN asked through the page: the request event, the answer
// reaching the waiting ceremony, answers nobody waits for, and a ceremony
// abandoned while the dialog is up.

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "shells/desktop/commands/account/cloud_passkeys.hpp"

namespace velmora::commands {
namespace {

using namespace std::chrono_literals;

struct Events {
  std::mutex mutex;
  std::vector<std::string> lines;
  PinPrompter::Emit emit() {
    return [this](std::string_view event, const Json& payload) {
      std::lock_guard lock(mutex);
      lines.push_back(std::string(event) + " " + payload.dump());
    };
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

// Waits (without a time bound of its own: the test's limit applies) until
// the prompter has a ceremony waiting.
void until_waiting(const PinPrompter& p) {
  while (!p.waiting()) std::this_thread::yield();
}

TEST(PinPrompter, TheAnswerReachesTheWaitingCeremonyOnce) {
  const std::vector<std::optional<std::string>> answers = {std::string("4321"), std::nullopt, std::string("")};
  for (const auto& a : answers) {
    Events ev;
    PinPrompter p(ev.emit());
    auto asked = std::async(std::launch::async, [&] { return p.ask(); });
    until_waiting(p);
    EXPECT_TRUE(p.answer(a));
    EXPECT_EQ(asked.get(), a);
    // The same answer again has no one to go to.
    EXPECT_FALSE(p.answer(a));
    EXPECT_EQ(ev.snapshot(), std::vector<std::string>{"passkey-pin-request {}"});
  }
}

TEST(PinPrompter, AskingAgainAfterAWrongPinTellsThePage) {
  Events ev;
  PinPrompter p(ev.emit());
  for (bool retry : {false, true}) {
    auto asked = std::async(std::launch::async, [&] { return p.ask(retry); });
    until_waiting(p);
    ASSERT_TRUE(p.answer(std::string(retry ? "1234" : "1")));
    (void)asked.get();
  }
  EXPECT_EQ(ev.snapshot(),
            (std::vector<std::string>{"passkey-pin-request {}", R"(passkey-pin-request {"ritentativo":true})"}));
}

TEST(PinPrompter, AnAnswerNobodyWaitsForIsNotKeptForTheNextCeremony) {
  Events ev;
  PinPrompter p(ev.emit());
  EXPECT_FALSE(p.answer(std::string("1111")));
  auto asked = std::async(std::launch::async, [&] { return p.ask(); });
  until_waiting(p);
  ASSERT_TRUE(p.answer(std::string("2222")));
  EXPECT_EQ(asked.get(), std::optional<std::string>("2222"));
  EXPECT_FALSE(p.waiting());
}

TEST(PinPrompter, AbandonedOrUnansweredReadsAsClosed) {
  Events ev;
  PinPrompter p(ev.emit());
  auto asked = std::async(std::launch::async, [&] { return p.ask(); });
  until_waiting(p);
  p.abandon();
  EXPECT_EQ(asked.get(), std::nullopt);

  // A dialog left open past its limit closes; a late answer is dropped.
  PinPrompter brief(ev.emit(), 1ms);
  EXPECT_EQ(brief.ask(), std::nullopt);
  EXPECT_FALSE(brief.answer(std::string("late")));
}

TEST(PinPrompter, TouchShowsAndHidesThePrompt) {
  Events ev;
  PinPrompter p(ev.emit());
  p.touch(true);
  p.touch(false);
  EXPECT_EQ(ev.snapshot(), (std::vector<std::string>{R"(passkey-touch {"attivo":true})", R"(passkey-touch {"attivo":false})"}));
  // Without a page to tell, nothing breaks.
  PinPrompter silent(nullptr, 1ms);
  silent.touch(true);
  EXPECT_EQ(silent.ask(), std::nullopt);
}

TEST(PinPrompter, TheCommandHandsTheAnswerOn) {
  PinPrompter p(nullptr);
  EXPECT_EQ(passkey_pin(p, std::string("9")).value(), Json(nullptr));
  auto asked = std::async(std::launch::async, [&] { return p.ask(); });
  until_waiting(p);
  EXPECT_EQ(passkey_pin(p, std::string("9")).value(), Json(nullptr));
  EXPECT_EQ(asked.get(), std::optional<std::string>("9"));
}

}  // namespace
}  // namespace velmora::commands
