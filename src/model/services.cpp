#include "model/services.hpp"

#include "model/text.hpp"

// The build passes the built-in Google client as these two definitions; a build without them has none.
#ifndef KESTRIN_GOOGLE_CLIENT_ID
#define KESTRIN_GOOGLE_CLIENT_ID ""
#endif
#ifndef KESTRIN_GOOGLE_CLIENT_SECRET
#define KESTRIN_GOOGLE_CLIENT_SECRET ""
#endif

namespace kestrin {
namespace {
ServiceAddresses& current() {
  static ServiceAddresses addresses;
  return addresses;
}
}  // namespace

const ServiceAddresses& services() { return current(); }
void set_services(ServiceAddresses addresses) { current() = std::move(addresses); }

bool is_github_host(std::string_view host) { return ascii_iequals(host, current().github_host); }

std::string ServiceAddresses::builtin_google_client_id() { return KESTRIN_GOOGLE_CLIENT_ID; }
std::string ServiceAddresses::builtin_google_client_secret() { return KESTRIN_GOOGLE_CLIENT_SECRET; }

bool has_builtin_google_client() {
  return !current().google_client_id.empty() && !current().google_client_secret.empty();
}

}  // namespace kestrin
