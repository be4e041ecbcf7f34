#pragma once
// The fake Google on loopback for one test, with the HTTP layer pointed at it.
// The Google client lives as long as the process: its kept connections are
// ended before the fake goes, which would otherwise wait for them to idle out.
#include "cloud/google_client.hpp"
#include "support/fake_google.hpp"
#include "support/fake_server.hpp"

namespace kestrin::test {

struct GoogleFakes {
  FakeServer server;
  FakeGoogle google{server};
  std::optional<FakeNetwork> net{std::in_place, server};

  ~GoogleFakes() { google_http_client().close_idle_connections(); }
};

}  // namespace kestrin::test
