/*
 * One test swaps the process-wide service addresses for an edited copy, then puts the saved copy
 * back so later tests see the original hosts.
 */
#include "model/services.hpp"

#include <gtest/gtest.h>

namespace kestrin {
namespace {

TEST(Services, DefaultsArePublicAndOverridable) {
  auto saved = services();
  EXPECT_EQ(services().github_host, "github.com");
  EXPECT_EQ(services().gitlab_host, "gitlab.com");
  ServiceAddresses local = saved;
  local.github_api_host = "127.0.0.1";
  set_services(local);
  EXPECT_EQ(services().github_api_host, "127.0.0.1");
  set_services(saved);
}

}  // namespace
}  // namespace kestrin
