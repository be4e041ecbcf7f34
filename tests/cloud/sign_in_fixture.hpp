#pragma once
// The commands over an engine with the fake Google, its sign-in grant and a
// built-in client, the sign-in's waits shortened; the test plays the browser.
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "cloud/google_fakes.hpp"
#include "cloud/google_sign_in.hpp"
#include "commands/command_test_support.hpp"
#include "support/fake_google_sign_in.hpp"

namespace kestrin::test {

inline constexpr const char* kBuiltinClientId =
    "12345678901-builtinbuiltinbuiltinbuiltinbu.apps.googleusercontent.com";
inline constexpr const char* kBuiltinClientSecret = "GOCSPX-builtin-CANARY-secret-0000000";

class SignInFixture : public CommandFixture {
 protected:
  SignInFixture() {
    ServiceAddresses s = services();
    s.google_client_id = kBuiltinClientId;
    s.google_client_secret = kBuiltinClientSecret;
    set_services(s);
    saved_limits_ = set_sign_in_limits(
        {std::chrono::milliseconds(20), std::chrono::milliseconds(1000), std::chrono::seconds(300)});
  }

  ~SignInFixture() override {
    // A sign-in still waiting for a browser that never comes would wait for good on the fake clock.
    drive_login_cancel() = true;
    stop_engine();
    set_sign_in_limits(saved_limits_);
  }

  // Starts drive_connect and waits until the program sent the browser to Google.
  std::future<CommandResult> connect() {
    const std::size_t opened = desktop.calls_named("open").size();
    auto answer = send("drive_connect");
    EXPECT_TRUE(wait_for([&] { return desktop.calls_named("open").size() > opened; }))
        << "the browser was never opened";
    return answer;
  }

  // The consent page's answer to the address the program opened last.
  std::optional<FakeGoogleSignIn::Consent> consent() {
    auto opened = desktop.calls_named("open");
    if (opened.empty()) return std::nullopt;
    return signin.consent(opened.back().detail);
  }

  // A whole sign-in: consent, the browser's redirect, the answer.
  CommandResult sign_in() {
    auto answer = connect();
    auto c = consent();
    if (!c) return fail(std::string("no consent"));
    browser_request(c->port, {browser_get("/?" + c->redirect_query())});
    return wait(answer);
  }

  static CommandResult wait(std::future<CommandResult>& answer) {
    if (answer.wait_for(kPatience) != std::future_status::ready)
      return fail(std::string("no answer"));
    return answer.get();
  }

  GoogleFakes fakes;
  FakeGoogleSignIn signin{fakes.google, kBuiltinClientId, kBuiltinClientSecret};

 private:
  SignInLimits saved_limits_;
};

}  // namespace kestrin::test
